/*
 * Tests building the multipart body that uploads a file or a folder tree to the node: mode values,
 * per-part headers, the boundary, the order of the folder walk, the body of a lone file, and
 * progress reports and their text. A MultipartUpload is made by forFolder or forFile and read like
 * a stream with read() until that returns 0. The drain helper reads in small steps, so part
 * headers and file contents are split across reads. TempTree lays out files in a temporary folder
 * that the tests then upload from.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/sys/files.hpp"
#include "ipfs_node/node_protocol.hpp"
#include "ipfs_node/upload_body.hpp"
#include "test_helpers.hpp"
#include "net/url_escape.hpp"

using namespace orvane;

TEST(UploadParts, ModesAndHeaders) {
    // A folder's permissions get an extra high bit, so 0777 becomes 020000000777.
    EXPECT_EQ(uploadMode(EntryKind::Folder, 0777), 020000000777u);
    // For a symbolic link the given bits are ignored: 0 becomes 0777 under the link's own high
    // bit.
    EXPECT_EQ(uploadMode(EntryKind::Symlink, 0), 01000000777u);
    // For a regular file the type bits of the stat mode are dropped, leaving 0644.
    EXPECT_EQ(uploadMode(EntryKind::File, sys::MODE_REGULAR | 0644), 0644u);
    // On Windows only the read-only flag counts: files become 0666 or 0444 and folders 0777 or
    // 0555, while POSIX keeps the bits as given.
    EXPECT_EQ(platformPermissionBits(EntryKind::File, 0600, false, Platform::Windows), 0666u);
    EXPECT_EQ(platformPermissionBits(EntryKind::File, 0600, true, Platform::Windows), 0444u);
    EXPECT_EQ(platformPermissionBits(EntryKind::Folder, 0700, false, Platform::Windows), 0777u);
    EXPECT_EQ(platformPermissionBits(EntryKind::Folder, 0700, true, Platform::Windows), 0555u);
    EXPECT_EQ(platformPermissionBits(EntryKind::File, 0600, true, Platform::Posix), 0600u);
    // The type letters come before the nine permission letters: p for a FIFO, S for a socket, and
    // D followed by c for a character device.
    EXPECT_EQ(fileModeText(sys::MODE_FIFO | 0644), "prw-r--r--");
    EXPECT_EQ(fileModeText(sys::MODE_SOCKET | 0755), "Srwxr-xr-x");
    EXPECT_EQ(fileModeText(sys::MODE_CHAR_DEVICE | 0666), "Dcrw-rw-rw-");

    // A file part of a folder upload: its name relative to the upload root, its mode, and its
    // modification time in seconds and nanoseconds.
    PartHeaderInput file;
    file.name = "public/css/a b.css";
    file.mode = 0644;
    file.mtime = 1700000000;
    file.mtimeNsecs = 5;
    file.absPath = "/srv/public/css/a b.css";
    // With the first flag false the header begins with a CRLF that ends the previous part's
    // contents. The path is escaped because absPathEncoded is on unless cleared, and mode, mtime
    // and mtime-nsecs go into the form field name as query parameters.
    EXPECT_EQ(multipartPartHeader("BND", false, file),
              "\r\n--BND\r\n"
              "Abspath-Encoded: %2Fsrv%2Fpublic%2Fcss%2Fa+b.css\r\n"
              "Content-Disposition: form-data; name=\"file?mode=0644&mtime=1700000000&mtime-nsecs=5\"; "
              "filename=\"public%2Fcss%2Fa+b.css\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
    // This switches to the raw Abspath header, and an mtime-nsecs of zero is left out of the field
    // name.
    file.absPathEncoded = false;
    file.mtimeNsecs = 0;
    // Passing true marks the first part, so no CRLF comes before the boundary.
    EXPECT_EQ(multipartPartHeader("BND", true, file),
              "--BND\r\n"
              "Abspath: /srv/public/css/a b.css\r\n"
              "Content-Disposition: form-data; name=\"file?mode=0644&mtime=1700000000\"; "
              "filename=\"public%2Fcss%2Fa+b.css\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
    // a path with a line break or another control character cannot go in a header unescaped
    for (const char* path : {"/srv/new\nline", "/srv/cr\rx", "/srv/ctl\x01", "/srv/del\x7f"}) {
        // Even with encoding turned off, a path that holds CR, LF, another control character or
        // DEL is written as Abspath-Encoded, so it cannot break the header line.
        file.absPath = path;
        const std::string header = multipartPartHeader("BND", true, file);
        EXPECT_EQ(header.rfind("--BND\r\nAbspath-Encoded: " + escapeQueryComponent(path) + "\r\nContent-Disposition: ",
                               0),
                  0u)
            << header;
    }
    // A tab is allowed in a header value, so this path stays raw.
    file.absPath = "/srv/tab\there";
    EXPECT_EQ(multipartPartHeader("BND", true, file).rfind("--BND\r\nAbspath: /srv/tab\there\r\n", 0), 0u);
    // With defaults there are no mode or mtime parameters, so the field name is the bare word
    // file; the encoded flag is still on, which gives an empty Abspath-Encoded.
    PartHeaderInput lone;  // a single file: no parameters, empty name and path
    lone.absPath = "";
    EXPECT_EQ(multipartPartHeader("B", true, lone),
              "--B\r\nAbspath-Encoded: \r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
    // A folder part has no Abspath header and uses the application/x-directory content type.
    PartHeaderInput dir;
    dir.name = "public";
    dir.kind = EntryKind::Folder;
    dir.mode = 020000000755;
    EXPECT_EQ(multipartPartHeader("B", true, dir),
              "--B\r\nContent-Disposition: form-data; name=\"file?mode=020000000755\"; filename=\"public\"\r\n"
              "Content-Type: application/x-directory\r\n\r\n");
    // Boundaries are 60 characters long and differ from one call to the next.
    const std::string b1 = randomMultipartBoundary(), b2 = randomMultipartBoundary();
    EXPECT_EQ(b1.size(), 60u);
    EXPECT_NE(b1, b2);
}

namespace {

// The whole body, read step bytes at a time; a failure's text goes to cause.
std::string drain(UploadSource& src, size_t step, std::string* cause = nullptr) {
    // Loops until read returns 0 at the end or fails; on failure the bytes read so far are still
    // returned, and the error text goes to cause when one is given.
    std::string out;
    std::vector<char> buf(step);
    for (;;) {
        auto n = src.read(buf.data(), buf.size());
        if (!n) {
            if (cause) *cause = n.error();
            return out;
        }
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
}

// A temporary folder to upload from.
struct TempTree {
    orvane::testing::TempDir dir{"orvane-upload"};
    // root refers into dir, which is declared before it, so root is valid only while this TempTree
    // lives.
    const std::filesystem::path& root = dir.path;
    void file(const std::string& rel, const std::string& content) {
        // Parent folders are created first, so nested relative paths can be written in one call.
        std::filesystem::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << content;
    }
};

}  // namespace

// The expected names show the walk: byte order puts B.txt before css and index.html, a folder's
// part comes before its contents, and entries whose names start with a dot are skipped together
// with their contents.
TEST(MultipartUpload, FolderWalkIsByteOrderedDepthFirstAndSkipsDotEntries) {
    TempTree t;
    t.file("public/index.html", "<h1>");
    t.file("public/css/site.css", "body{}");
    t.file("public/B.txt", "upper");
    t.file("public/.git/config", "secret");
    t.file("public/css/.hidden", "h");
#ifndef _WIN32  // (the Windows build's library cannot make symbolic links)
    // The link target is relative text, and the part carries that text rather than the target's
    // bytes.
    std::filesystem::create_symlink("index.html", t.root / "public/link");
#endif
    auto up = MultipartUpload::forFolder((t.root / "public").string(), true);
    ASSERT_TRUE(up) << up.error();
    const std::string body = drain(**up, 7);  // tiny reads cross every boundary
    const std::string b = (*up)->boundary();
    std::vector<std::string> names;
    // Collects each filename value by finding the marker and cutting at the next quote; 10 is the
    // marker's length.
    for (size_t pos = body.find("filename=\""); pos != std::string::npos; pos = body.find("filename=\"", pos + 1)) {
        names.push_back(body.substr(pos + 10, body.find('"', pos + 10) - pos - 10));
    }
    std::vector<std::string> expectedNames{"public", "public%2FB.txt", "public%2Fcss", "public%2Fcss%2Fsite.css",
                                           "public%2Findex.html"};
#ifndef _WIN32
    expectedNames.push_back("public%2Flink");
#endif
    EXPECT_EQ(names, expectedNames);
    // The body opens with the boundary without a CRLF and ends with the closing delimiter; the 8
    // counts the CRLF and two dashes before the boundary and the two dashes and CRLF after it.
    EXPECT_EQ(body.rfind("--" + b + "\r\n", 0), 0u);
    EXPECT_EQ(body.substr(body.size() - b.size() - 8), "\r\n--" + b + "--\r\n");
    // The contents of the hidden .git folder never reach the body.
    EXPECT_EQ(body.find("secret"), std::string::npos);
    // Contents follow the blank line of the headers directly and are closed by a CRLF and the next
    // boundary.
    EXPECT_NE(body.find("Content-Type: application/octet-stream\r\n\r\nbody{}\r\n--" + b), std::string::npos);
#ifndef _WIN32
    EXPECT_NE(body.find("Content-Type: application/symlink\r\n\r\nindex.html\r\n--" + b), std::string::npos);
    // The link's mode is the fixed link value from uploadMode.
    EXPECT_NE(body.find("name=\"file?mode=01000000777&mtime="), std::string::npos);
#endif
    // Absolute paths are escaped the same way as the Abspath-Encoded values of the header test.
    EXPECT_NE(body.find("Abspath-Encoded: " + escapeQueryComponent((t.root / "public" / "css" / "site.css").string()) +
                        "\r\n"),
              std::string::npos);
}

#ifndef _WIN32  // (no FIFOs on Windows)
// An entry that is neither a file, a folder nor a link makes reading fail, with its path and its
// mode as fileModeText renders it.
TEST(MultipartUpload, AFifoInsideTheTreeFailsWithItsMode) {
    TempTree t;
    t.file("site/a.txt", "a");
    ASSERT_EQ(::mkfifo((t.root / "site/pipe").c_str(), 0644), 0);
    // Making the upload succeeds; the FIFO only causes a failure when the walk reaches it during
    // reading.
    auto up = MultipartUpload::forFolder((t.root / "site").string(), false);
    ASSERT_TRUE(up);
    std::string cause;
    drain(**up, 4096, &cause);
    EXPECT_EQ(cause, "unrecognized file type for " + (t.root / "site/pipe").string() + ": prw-r--r--");
}
#endif

// A lone file is a single part with an empty name and an empty Abspath, and the upload takes
// ownership of the opened descriptor.
TEST(MultipartUpload, LoneFileIsOnePartAndClosesItsFile) {
    TempTree t;
    t.file("f.bin", std::string("\0\x01zz", 4));
    auto opened = sys::openForReading((t.root / "f.bin").string(), false);
    ASSERT_TRUE(opened);
    const int fd = opened->get();
    // The descriptor is moved into the upload, so closing it is up to the upload.
    auto up = MultipartUpload::forFile(std::move(*opened), (t.root / "f.bin").string(), false);
    const std::string b = up->boundary();
    // Reads of 3 bytes carry the binary contents, including a NUL byte, through unchanged.
    EXPECT_EQ(drain(*up, 3), "--" + b +
                                 "\r\nAbspath: \r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 std::string("\0\x01zz", 4) + "\r\n--" + b + "--\r\n");
    EXPECT_FALSE(orvane::testing::isOpenFd(fd));  // closed once read to its end

    // an upload that ends before its body was read (its request failed) closes the file as well
    auto unreadFile = sys::openForReading((t.root / "f.bin").string(), false);
    ASSERT_TRUE(unreadFile);
    const int unread = unreadFile->get();
    // reset() destroys the upload before any read, and that alone must close the descriptor.
    MultipartUpload::forFile(std::move(*unreadFile), (t.root / "f.bin").string(), false).reset();
    EXPECT_FALSE(orvane::testing::isOpenFd(unread));
}

// measureUploadTree counts only regular files that are not hidden, and the progress callback then
// reports sent counts against those totals.
TEST(MultipartUpload, ProgressCountsWhatTheBodySendsOfTheMeasuredTotals) {
    TempTree t;
    t.file("site/a.bin", std::string(5000, 'a'));
    t.file("site/sub/b.bin", std::string(3000, 'b'));
    t.file("site/sub/empty", "");
    // Hidden entries are left out of the totals, so these 100000 bytes are not counted.
    t.file("site/.hidden/big", std::string(100000, 'h'));
#ifndef _WIN32  // (the Windows build's library cannot make symbolic links)
    std::filesystem::create_symlink("a.bin", t.root / "site/link");
#endif
    const std::string site = (t.root / "site").string();
    auto totals = measureUploadTree(site);
    ASSERT_TRUE(totals) << totals.error();
    EXPECT_EQ(totals->files, 3u);  // links, folders and hidden entries are not counted
    // 5000 + 3000 bytes; the empty file counts as a file but adds no bytes.
    EXPECT_EQ(totals->bytes, 8000u);
    auto up = MultipartUpload::forFolder(site, true);
    ASSERT_TRUE(up);
    std::vector<UploadProgress> seen;
    (*up)->setProgress(
        *totals, [&](const UploadProgress& p) { seen.push_back(p); }, std::chrono::nanoseconds(0));
    drain(**up, 1000);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().filesSent, 0u);
    EXPECT_EQ(seen.front().bytesSent, 0u);
    // The last report has every counted file and byte sent, so progress ends exactly at the
    // totals.
    EXPECT_EQ(seen.back().filesSent, 3u);
    EXPECT_EQ(seen.back().bytesSent, 8000u);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].bytesSent, seen[i - 1].bytesSent);
        EXPECT_EQ(seen[i].filesTotal, 3u);
        EXPECT_EQ(seen[i].bytesTotal, 8000u);
    }
    // A missing root is an error, not zero totals.
    EXPECT_FALSE(measureUploadTree((t.root / "missing").string()));
}

// Sizes use binary units with one decimal from KiB up and whole bytes below 1024, and the rate is
// bytes sent over elapsed time: 3 MiB in 2 s gives 1.5 MiB/s, 1023 B in 0.5 s gives 2046 B/s,
// shown as 2.0 KiB/s, and zero elapsed time gives 0 B/s.
TEST(UploadProgressText, FilesBytesAndRate) {
    const struct {
        UploadProgress p;
        const char* text;
    } cases[] = {
        {{0, 0, 4000, 1073741824, std::chrono::seconds(0)}, "Uploading 0/4000 files, 0 B of 1.0 GiB, 0 B/s"},
        {{12, 3 * 1048576, 4000, 1073741824, std::chrono::seconds(2)},
         "Uploading 12/4000 files, 3.0 MiB of 1.0 GiB, 1.5 MiB/s"},
        {{1, 1023, 1, 1023, std::chrono::milliseconds(500)}, "Uploading 1/1 files, 1023 B of 1023 B, 2.0 KiB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(uploadProgressText(c.p), c.text);
}
