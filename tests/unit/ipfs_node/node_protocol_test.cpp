#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ipfs_node/ipfs_path.hpp"
#include "ipfs_node/node_protocol.hpp"
#include "ipfs_node/upload_body.hpp"

using namespace orvane;

TEST(NodeQuery, ArgsInOrderKeysSortedValuesEscaped) {
    EXPECT_EQ(buildNodeQuery({}, {}), "");
    EXPECT_EQ(buildNodeQuery({"my key"}, {{"type", "rsa"}, {"size", "-1"}}), "arg=my+key&size=-1&type=rsa");
    EXPECT_EQ(buildNodeQuery({"/ipfs/bafy/a b", "/_orvane/k"}, {}), "arg=%2Fipfs%2Fbafy%2Fa+b&arg=%2F_orvane%2Fk");
    EXPECT_EQ(buildNodeQuery({"/ipfs/x"}, {{"key", "k&=?"}, {"allow-offline", "false"}, {"resolve", "false"},
                                          {"lifetime", "24h0m0s"}}),
              "allow-offline=false&arg=%2Fipfs%2Fx&key=k%26%3D%3F&lifetime=24h0m0s&resolve=false");
    EXPECT_EQ(queryEscape("a~b-c_d.e é"), "a~b-c_d.e+%C3%A9");
}

TEST(MediaType, ParsesOrGivesTheParserMessage) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"application/json", "application/json"},
        {"Text/Plain; charset=utf-8", "text/plain"},
        {" application/json ;", "application/json"},
        {"text", "text"},
        {"", "mime: no media type"},
        {";charset=utf-8", "mime: no media type"},
        {"text plain", "mime: expected slash after first token"},
        {"text/", "mime: expected token after slash"},
        {"text/plain x", "mime: unexpected content after media subtype"},
    };
    for (const auto& c : cases) {
        auto mt = parseMediaType(c.in);
        EXPECT_EQ(mt ? *mt : mt.error(), c.out) << c.in;
    }
}

TEST(FailedReplies, ErrorTextsOfBothClients) {
    const struct {
        long status;
        std::string type;
        std::string body;
        std::string rpc;
        std::string content;  // for the command files/stat
        bool warns;
    } cases[] = {
        {404, "text/plain", "404 page not found", "command not found", "files/stat: command not found", false},
        {500, "text/plain; charset=utf-8", "node says no", "node says no", "files/stat: node says no", false},
        {500, "application/json", R"({"Message":"file does not exist","Code":0,"Type":"error"})", "file does not exist",
         "files/stat: file does not exist", false},
        {500, "application/json", R"({"Message":"bad arg","Code":1,"Type":"error"})", "bad arg", "files/stat: 1: bad arg",
         false},
        {400, "application/json", R"({"Message":"m","Code":0,"Type":"other"})", "", "files/stat: m", false},
        {500, "application/json", "not json", "", "files/stat: ", true},
        {502, "text/html", "<b>bad gateway</b>", R"(unknown error encoding: "text/html" - "<b>bad gateway</b>")",
         R"(files/stat: unknown error encoding: "text/html" - "<b>bad gateway</b>")", true},
    };
    for (const auto& c : cases) {
        FailedReply reply{c.status, c.type, c.body};
        std::vector<std::string> rpcWarnings, contentWarnings;
        EXPECT_EQ(rpcClientErrorText(reply, *parseMediaType(c.type), rpcWarnings), c.rpc) << c.body;
        EXPECT_EQ(contentClientErrorText("files/stat", reply, contentWarnings), c.content) << c.body;
        EXPECT_EQ(!rpcWarnings.empty(), c.warns) << c.body;
        EXPECT_EQ(!contentWarnings.empty(), c.warns) << c.body;
        for (const auto& w : rpcWarnings) EXPECT_NE(w.find(std::to_string(c.status)), std::string::npos) << w;
    }
    // the content client takes the type before the first ";" unchanged: other letter case is another type
    std::vector<std::string> warnings;
    EXPECT_EQ(contentClientErrorText("add", {500, "Text/Plain", "x"}, warnings),
              R"(add: unknown error encoding: "Text/Plain" - "x")");
    // the content client never looks at Type, so a Type of another JSON type does not spoil the message
    warnings.clear();
    EXPECT_EQ(contentClientErrorText("files/cp", {500, "application/json", R"({"Message":"m","Code":2,"Type":7})"},
                                     warnings),
              "files/cp: 2: m");
    EXPECT_TRUE(warnings.empty());
}

TEST(JsonValueStream, SplitsObjectsAcrossChunkBoundaries) {
    std::vector<std::string> hashes;
    JsonValueStream stream(
        [&](const nlohmann::json& v) -> std::optional<std::string> {
            hashes.push_back(v.value("Hash", ""));
            return std::nullopt;
        },
        1024);
    const std::string text = "{\"Name\":\"a}\\\"{\",\"Hash\":\"h1\"}\n {\"Hash\":\"h2\",\"x\":[1,{\"y\":2}]}\r\n";
    for (char c : text) ASSERT_FALSE(stream.feed(std::string_view(&c, 1)));
    EXPECT_FALSE(stream.finish());
    EXPECT_EQ(hashes, (std::vector<std::string>{"h1", "h2"}));

    JsonValueStream cut([](const nlohmann::json&) { return std::optional<std::string>(); }, 1024);
    ASSERT_FALSE(cut.feed("{\"Hash\":\"h1\"}{\"Hash\":"));
    EXPECT_TRUE(cut.finish());
    JsonValueStream junk([](const nlohmann::json&) { return std::optional<std::string>(); }, 1024);
    EXPECT_TRUE(junk.feed("<html>"));
    JsonValueStream big([](const nlohmann::json&) { return std::optional<std::string>(); }, 16);
    EXPECT_TRUE(big.feed("{\"Hash\":\"0123456789abcdef\"}"));
    JsonValueStream broken([](const nlohmann::json&) { return std::optional<std::string>(); }, 1024);
    EXPECT_TRUE(broken.feed("{\"a\" 1}"));
}

TEST(NodeReplies, DeepJsonIsRefusedWithOneText) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepObject = "{\"Message\":" + deep + "}";
    JsonValueStream stream([](const nlohmann::json&) { return std::optional<std::string>(); }, 1u << 20);
    EXPECT_EQ(stream.feed(deep), "decoding the node's reply: the JSON value nests deeper than 1000 levels");
    std::vector<std::string> warnings;
    EXPECT_EQ(contentClientErrorText("add", {500, "application/json", deepObject}, warnings), "add: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "warning: the node's error reply (500) could not be decoded: the JSON value nests deeper "
                           "than 1000 levels");
    const std::string ok = std::string(999, '[') + std::string(999, ']');
    JsonValueStream fine([](const nlohmann::json&) { return std::optional<std::string>(); }, 1u << 20);
    EXPECT_FALSE(fine.feed(ok));
}

TEST(SemanticVersion, ParseAndOrderAroundTheAbspathChange) {
    auto threshold = *parseSemanticVersion("0.23.0-dev");
    const struct {
        const char* version;
        int cmp;
    } cases[] = {{"0.22.0", -1}, {"0.23.0-alpha", -1}, {"0.23.0-dev", 0}, {"0.23.0-rc1", 1},
                 {"0.23.0", 1},  {"0.24.0", 1},        {"1.0.0", 1},      {"0.23.0-dev+build.5", 0}};
    for (const auto& c : cases) {
        auto v = parseSemanticVersion(c.version);
        ASSERT_TRUE(v) << c.version;
        EXPECT_EQ(compareSemanticVersions(*v, threshold), c.cmp) << c.version;
    }
    EXPECT_LT(compareSemanticVersions(*parseSemanticVersion("1.0.0-alpha.2"), *parseSemanticVersion("1.0.0-alpha.10")), 0);
    EXPECT_LT(compareSemanticVersions(*parseSemanticVersion("1.0.0-1"), *parseSemanticVersion("1.0.0-a")), 0);
    for (const char* bad : {"", "0.23", "v0.23.0", "0.23.0-", "01.2.3", "1.2.3-a..b", "1.2.x", "1.2.3+"}) {
        EXPECT_FALSE(parseSemanticVersion(bad)) << bad;
    }
}

TEST(IpfsPath, CleansAndChecksTheCid) {
    const std::string cid = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/ipfs/" + cid, "/ipfs/" + cid},
        {"/ipfs/" + cid + "//a/./b/", "/ipfs/" + cid + "/a/b/"},
        {"/ipfs/" + cid + "/a/../b", "/ipfs/" + cid + "/b"},
        {"/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn/", "/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn/"},
        {"/ipfs/", R"(invalid path "/ipfs/": path does not have enough components)"},
        {"/ipfs//", R"(invalid path "/ipfs//": path does not have enough components)"},
        {"/ipfs/" + cid + "/..", R"(invalid path "/ipfs/)" + cid + R"(/..": path does not have enough components)"},
        {"/ipfs/nocid", R"(invalid path "/ipfs/nocid": invalid cid: unsupported multibase prefix "n")"},
    };
    for (const auto& c : cases) {
        auto p = parseIpfsPath(c.in);
        EXPECT_EQ(p ? *p : p.error(), c.out) << c.in;
    }
    EXPECT_TRUE(isIpfsContentPath("/ipfs/"));
    EXPECT_FALSE(isIpfsContentPath("/IPFS/x"));
    EXPECT_FALSE(isIpfsContentPath("ipfs/x"));
    EXPECT_FALSE(isIpfsContentPath("/ipfs"));
}

TEST(StagingPaths, PlacesInsideTheStagingFolder) {
    const struct {
        std::string inPath;
        std::string full;
        std::string parent;
    } cases[] = {
        {"", "/_orvane/site", "/_orvane"},
        {"///", "/_orvane/site", "/_orvane"},
        {"/docs/", "/_orvane/site/docs", "/_orvane/site"},
        {"/a/b/new", "/_orvane/site/a/b/new", "/_orvane/site/a/b"},
        // a place without the leading "/" is taken from the root as well
        {"docs", "/_orvane/site/docs", "/_orvane/site"},
        {"docs/x//", "/_orvane/site/docs/x", "/_orvane/site/docs"},
    };
    for (const auto& c : cases) {
        const std::string full = stagingRootFolder("site") + normalizeInPath(c.inPath);
        EXPECT_EQ(full, c.full) << c.inPath;
        EXPECT_EQ(parentOfInPath(full, Platform::Posix), c.parent) << c.inPath;
    }
    // on Windows a backslash after the last "/" separates too
    EXPECT_EQ(parentOfInPath("/_orvane/site/a\\b", Platform::Windows), "/_orvane/site/a");
    EXPECT_EQ(parentOfInPath("/_orvane/site/a\\b", Platform::Posix), "/_orvane/site");
}

TEST(UploadParts, ModesAndHeaders) {
    EXPECT_EQ(uploadMode(EntryKind::Folder, 0777), 020000000777u);
    EXPECT_EQ(uploadMode(EntryKind::Symlink, 0), 01000000777u);
    EXPECT_EQ(uploadMode(EntryKind::File, S_IFREG | 0644), 0644u);
    EXPECT_EQ(platformPermissionBits(EntryKind::File, 0600, false, Platform::Windows), 0666u);
    EXPECT_EQ(platformPermissionBits(EntryKind::File, 0600, true, Platform::Windows), 0444u);
    EXPECT_EQ(platformPermissionBits(EntryKind::Folder, 0700, false, Platform::Windows), 0777u);
    EXPECT_EQ(platformPermissionBits(EntryKind::Folder, 0700, true, Platform::Windows), 0555u);
    EXPECT_EQ(platformPermissionBits(EntryKind::File, 0600, true, Platform::Posix), 0600u);
    EXPECT_EQ(fileModeText(S_IFIFO | 0644), "prw-r--r--");
    EXPECT_EQ(fileModeText(S_IFSOCK | 0755), "Srwxr-xr-x");
    EXPECT_EQ(fileModeText(S_IFCHR | 0666), "Dcrw-rw-rw-");

    PartHeaderInput file;
    file.name = "public/css/a b.css";
    file.mode = 0644;
    file.mtime = 1700000000;
    file.mtimeNsecs = 5;
    file.absPath = "/srv/public/css/a b.css";
    EXPECT_EQ(multipartPartHeader("BND", false, file),
              "\r\n--BND\r\n"
              "Abspath-Encoded: %2Fsrv%2Fpublic%2Fcss%2Fa+b.css\r\n"
              "Content-Disposition: form-data; name=\"file?mode=0644&mtime=1700000000&mtime-nsecs=5\"; "
              "filename=\"public%2Fcss%2Fa+b.css\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
    file.absPathEncoded = false;
    file.mtimeNsecs = 0;
    EXPECT_EQ(multipartPartHeader("BND", true, file),
              "--BND\r\n"
              "Abspath: /srv/public/css/a b.css\r\n"
              "Content-Disposition: form-data; name=\"file?mode=0644&mtime=1700000000\"; "
              "filename=\"public%2Fcss%2Fa+b.css\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
    // a path with a line break or another control character cannot go in a header unescaped
    for (const char* path : {"/srv/new\nline", "/srv/cr\rx", "/srv/ctl\x01", "/srv/del\x7f"}) {
        file.absPath = path;
        const std::string header = multipartPartHeader("BND", true, file);
        EXPECT_EQ(header.rfind("--BND\r\nAbspath-Encoded: " + queryEscape(path) + "\r\nContent-Disposition: ", 0), 0u)
            << header;
    }
    file.absPath = "/srv/tab\there";
    EXPECT_EQ(multipartPartHeader("BND", true, file).rfind("--BND\r\nAbspath: /srv/tab\there\r\n", 0), 0u);
    PartHeaderInput lone;  // a single file: no parameters, empty name and path
    lone.absPath = "";
    EXPECT_EQ(multipartPartHeader("B", true, lone),
              "--B\r\nAbspath-Encoded: \r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
    PartHeaderInput dir;
    dir.name = "public";
    dir.kind = EntryKind::Folder;
    dir.mode = 020000000755;
    EXPECT_EQ(multipartPartHeader("B", true, dir),
              "--B\r\nContent-Disposition: form-data; name=\"file?mode=020000000755\"; filename=\"public\"\r\n"
              "Content-Type: application/x-directory\r\n\r\n");
    const std::string b1 = randomMultipartBoundary(), b2 = randomMultipartBoundary();
    EXPECT_EQ(b1.size(), 60u);
    EXPECT_NE(b1, b2);
}

namespace {

std::string drain(UploadSource& src, size_t step, std::string* cause = nullptr) {
    std::string out;
    std::vector<char> buf(step);
    for (;;) {
        std::string why;
        auto n = src.read(buf.data(), buf.size(), why);
        if (!n) {
            if (cause) *cause = why;
            return out;
        }
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
}

struct TempTree {
    std::filesystem::path root;
    TempTree() {
        char tmpl[] = "/tmp/orvane-upload-XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    ~TempTree() { std::filesystem::remove_all(root); }
    void file(const std::string& rel, const std::string& content) {
        std::filesystem::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << content;
    }
};

}  // namespace

TEST(MultipartUpload, FolderWalkIsByteOrderedDepthFirstAndSkipsDotEntries) {
    TempTree t;
    t.file("public/index.html", "<h1>");
    t.file("public/css/site.css", "body{}");
    t.file("public/B.txt", "upper");
    t.file("public/.git/config", "secret");
    t.file("public/css/.hidden", "h");
    std::filesystem::create_symlink("index.html", t.root / "public/link");
    auto up = MultipartUpload::forFolder((t.root / "public").string(), true);
    ASSERT_TRUE(up) << up.error();
    const std::string body = drain(**up, 7);  // tiny reads cross every boundary
    const std::string b = (*up)->boundary();
    std::vector<std::string> names;
    for (size_t pos = body.find("filename=\""); pos != std::string::npos; pos = body.find("filename=\"", pos + 1)) {
        names.push_back(body.substr(pos + 10, body.find('"', pos + 10) - pos - 10));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"public", "public%2FB.txt", "public%2Fcss", "public%2Fcss%2Fsite.css",
                                               "public%2Findex.html", "public%2Flink"}));
    EXPECT_EQ(body.rfind("--" + b + "\r\n", 0), 0u);
    EXPECT_EQ(body.substr(body.size() - b.size() - 8), "\r\n--" + b + "--\r\n");
    EXPECT_EQ(body.find("secret"), std::string::npos);
    EXPECT_NE(body.find("Content-Type: application/symlink\r\n\r\nindex.html\r\n--" + b), std::string::npos);
    EXPECT_NE(body.find("Content-Type: application/octet-stream\r\n\r\nbody{}\r\n--" + b), std::string::npos);
    EXPECT_NE(body.find("name=\"file?mode=01000000777&mtime="), std::string::npos);
    EXPECT_NE(body.find("Abspath-Encoded: " + queryEscape((t.root / "public/css/site.css").string()) + "\r\n"),
              std::string::npos);
}

TEST(MultipartUpload, AFifoInsideTheTreeFailsWithItsMode) {
    TempTree t;
    t.file("site/a.txt", "a");
    ASSERT_EQ(::mkfifo((t.root / "site/pipe").c_str(), 0644), 0);
    auto up = MultipartUpload::forFolder((t.root / "site").string(), false);
    ASSERT_TRUE(up);
    std::string cause;
    drain(**up, 4096, &cause);
    EXPECT_EQ(cause, "unrecognized file type for " + (t.root / "site/pipe").string() + ": prw-r--r--");
}

TEST(MultipartUpload, LoneFileIsOnePartAndClosesItsFile) {
    TempTree t;
    t.file("f.bin", std::string("\0\x01zz", 4));
    const int fd = ::open((t.root / "f.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto up = MultipartUpload::forFile(fd, (t.root / "f.bin").string(), false);
    const std::string b = up->boundary();
    EXPECT_EQ(drain(*up, 3), "--" + b + "\r\nAbspath: \r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n" + std::string("\0\x01zz", 4) +
                               "\r\n--" + b + "--\r\n");
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed once read to its end
}

TEST(MultipartUpload, ProgressCountsWhatTheBodySendsOfTheMeasuredTotals) {
    TempTree t;
    t.file("site/a.bin", std::string(5000, 'a'));
    t.file("site/sub/b.bin", std::string(3000, 'b'));
    t.file("site/sub/empty", "");
    t.file("site/.hidden/big", std::string(100000, 'h'));
    std::filesystem::create_symlink("a.bin", t.root / "site/link");
    const std::string site = (t.root / "site").string();
    auto totals = measureUploadTree(site);
    ASSERT_TRUE(totals) << totals.error();
    EXPECT_EQ(totals->files, 3u);  // links, folders and hidden entries are not counted
    EXPECT_EQ(totals->bytes, 8000u);
    auto up = MultipartUpload::forFolder(site, true);
    ASSERT_TRUE(up);
    std::vector<UploadProgress> seen;
    (*up)->setProgress(*totals, [&](const UploadProgress& p) { seen.push_back(p); }, std::chrono::nanoseconds(0));
    drain(**up, 1000);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().filesSent, 0u);
    EXPECT_EQ(seen.front().bytesSent, 0u);
    EXPECT_EQ(seen.back().filesSent, 3u);
    EXPECT_EQ(seen.back().bytesSent, 8000u);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].bytesSent, seen[i - 1].bytesSent);
        EXPECT_EQ(seen[i].filesTotal, 3u);
        EXPECT_EQ(seen[i].bytesTotal, 8000u);
    }
    EXPECT_FALSE(measureUploadTree((t.root / "missing").string()));
}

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
