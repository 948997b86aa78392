#include "ipfs_node/upload_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "base/file_io.hpp"
#include "ipfs_node/node_protocol.hpp"
#include "base/paths.hpp"
#include "base/platform.hpp"
#include "base/sys/files.hpp"
#include "base/sys/windows_rules.hpp"
#include "net/url_escape.hpp"

namespace orvane {

namespace {

constexpr uint32_t MODE_FOLDER_BIT = 1u << 31;
constexpr uint32_t MODE_SYMLINK_BIT = 1u << 27;

// The last element of a local path, as the platform's base-name function finds it: separators at the end are
// skipped; on Windows both "/" and the backslash are separators, and a drive ("C:") is no element.
std::string baseName(const std::string& path) {
    const bool windows = currentPlatform() == Platform::Windows;
    auto isSeparator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    size_t first = 0;
    if (windows && path.size() >= 2 && path[1] == ':') first = 2;
    if (path.size() == first) return ".";
    size_t end = path.size();
    while (end > first && isSeparator(path[end - 1])) --end;
    if (end == first) return windows ? "\\" : "/";
    size_t start = end - 1;
    while (start > first && !isSeparator(path[start - 1])) --start;
    return path.substr(start, end - start);
}

// A header value cannot carry a line break or another control character. A path with one goes in the encoded
// header even to a node that reads the plain one: that node then has no absolute path for the file, which it
// needs only for files it keeps by reference (never asked for by the tool), instead of a broken request.
bool fitsInHeaderValue(const std::string& value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string absolutePath(const std::string& path) {
    if (sys::isAbsolutePath(path)) return joinLocalPath({path});
    const std::string cwd = sys::currentFolder();
    if (cwd.empty()) return joinLocalPath({path});
    return joinLocalPath({cwd, path});
}

}  // namespace

uint32_t uploadMode(EntryKind kind, uint32_t permissionBits) {
    switch (kind) {
        case EntryKind::Folder: return (permissionBits & 0777) | MODE_FOLDER_BIT;
        case EntryKind::Symlink: return 0777 | MODE_SYMLINK_BIT;
        case EntryKind::File: return permissionBits & 0777;
    }
    return permissionBits & 0777;
}

uint32_t platformPermissionBits(EntryKind kind, uint32_t posixBits, bool readOnlyAttribute, Platform platform) {
    if (platform != Platform::Windows) return posixBits & 0777;
    return sys::windowsPermissionBits(kind == EntryKind::Folder, readOnlyAttribute);
}

std::string fileModeText(uint32_t mode) {
    const uint32_t type = mode & sys::MODE_TYPE;
    std::string out;
    if (type == sys::MODE_FOLDER) out += 'd';
    if (type == sys::MODE_SYMLINK) out += 'L';
    if (type == sys::MODE_BLOCK_DEVICE || type == sys::MODE_CHAR_DEVICE) out += 'D';
    if (type == sys::MODE_FIFO) out += 'p';
    if (type == sys::MODE_SOCKET) out += 'S';
    if (mode & sys::MODE_SET_UID) out += 'u';
    if (mode & sys::MODE_SET_GID) out += 'g';
    if (type == sys::MODE_CHAR_DEVICE) out += 'c';
    if (mode & sys::MODE_STICKY) out += 't';
    if (out.empty()) out += '-';
    static constexpr char RWX[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? RWX[i] : '-';
    return out;
}

std::string unrecognizedFileTypeText(const std::string& path, uint32_t mode) {
    return fmt::format("unrecognized file type for {}: {}", path, fileModeText(mode));
}

// The names in the parts are the paths of the entries from the uploaded folder's own name down, joined with
// "/", and go query-escaped ("/" as %2F, a blank as "+"): the node unescapes the file name to rebuild the
// tree, and the escaping keeps quotes, line breaks and other bytes that would end the header out of it.
// Every part but the first begins with the line end that closes the body of the part before it.
std::string multipartPartHeader(const std::string& boundary, bool first, const PartHeaderInput& part) {
    std::string out = first ? "--" : "\r\n--";
    out += boundary;
    out += "\r\n";
    if (part.absPath) {
        if (part.absPathEncoded || !fitsInHeaderValue(*part.absPath)) {
            out += "Abspath-Encoded: " + escapeQueryComponent(*part.absPath) + "\r\n";
        } else {
            out += "Abspath: " + *part.absPath + "\r\n";
        }
    }
    std::string fieldName = "file";
    std::string params;
    if (part.mode) params += fmt::format("mode=0{:o}", *part.mode);
    if (part.mtime) {
        if (!params.empty()) params += '&';
        params += fmt::format("mtime={}", *part.mtime);
        if (part.mtimeNsecs != 0) params += fmt::format("&mtime-nsecs={}", part.mtimeNsecs);
    }
    if (!params.empty()) fieldName += "?" + params;
    out += fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n", fieldName,
                       escapeQueryComponent(part.name));
    switch (part.kind) {
        case EntryKind::Folder: out += "Content-Type: application/x-directory\r\n"; break;
        case EntryKind::File: out += "Content-Type: application/octet-stream\r\n"; break;
        case EntryKind::Symlink: out += "Content-Type: application/symlink\r\n"; break;
    }
    out += "\r\n";
    return out;
}

// The body streams file bytes that are not known when the headers are sent, so it cannot be searched for a
// boundary that does not occur in it: 240 random bits make a boundary that no content repeats by chance.
std::string randomMultipartBoundary() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 15; ++i) out += fmt::format("{:04x}", rd() & 0xFFFF);
    return out;
}

tl::expected<std::vector<std::string>, std::string> listVisibleEntries(const std::string& folder) {
    auto names = sys::listVisibleNames(folder);
    if (!names) return tl::unexpected(fileErrorText(names.error().op, folder, names.error().err));
    return std::move(*names);
}

std::unique_ptr<MultipartUpload> MultipartUpload::forFile(UniqueFd fd, const std::string& path, bool absPathEncoded) {
    std::unique_ptr<MultipartUpload> up(new MultipartUpload());
    up->boundary_ = randomMultipartBoundary();
    up->absPathEncoded_ = absPathEncoded;
    up->loneFile_ = true;
    up->loneFd_ = std::move(fd);
    up->filePath_ = path;
    return up;
}

tl::expected<std::unique_ptr<MultipartUpload>, std::string> MultipartUpload::forFolder(const std::string& localPath,
                                                                                       bool absPathEncoded) {
    std::unique_ptr<MultipartUpload> up(new MultipartUpload());
    up->boundary_ = randomMultipartBoundary();
    up->absPathEncoded_ = absPathEncoded;
    auto st = sys::statPath(localPath);
    if (!st) return tl::unexpected(fileErrorText("stat", localPath, st.error()));
    auto names = listVisibleEntries(localPath);
    if (!names) return tl::unexpected(names.error());
    const std::string rootName = baseName(localPath);
    up->rootAbsPath_ = absolutePath(localPath);
    PartHeaderInput root;
    root.name = rootName;
    root.kind = EntryKind::Folder;
    root.mode = uploadMode(EntryKind::Folder, st->mode);
    root.mtime = st->mtimeSeconds;
    root.mtimeNsecs = st->mtimeNanoseconds;
    up->rootPart_ = root;
    up->stack_.push_back(Frame{localPath, rootName, std::move(*names), 0});
    return up;
}

tl::expected<UploadTotals, std::string> measureUploadTree(const std::string& localPath) {
    UploadTotals totals;
    std::vector<std::string> folders{localPath};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        auto names = listVisibleEntries(folder);
        if (!names) return tl::unexpected(names.error());
        for (const auto& name : *names) {
            const std::string local = childPath(folder, name);
            auto st = sys::lstatPath(local);
            if (!st) return tl::unexpected(fileErrorText("lstat", local, st.error()));
            if (st->isFolder()) {
                folders.push_back(local);
            } else if (st->isRegular()) {
                ++totals.files;
                totals.bytes += st->size;
            }
        }
    }
    return totals;
}

namespace {

std::string byteSizeText(double bytes) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024.0;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, UNITS[unit]) : fmt::format("{:.1f} {}", bytes, UNITS[unit]);
}

}  // namespace

std::string uploadProgressText(const UploadProgress& p) {
    const double seconds = std::chrono::duration<double>(p.elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(p.bytesSent) / seconds : 0.0;
    return fmt::format("Uploading {}/{} files, {} of {}, {}/s", p.filesSent, p.filesTotal,
                       byteSizeText(static_cast<double>(p.bytesSent)), byteSizeText(static_cast<double>(p.bytesTotal)),
                       byteSizeText(rate));
}

void MultipartUpload::setProgress(UploadTotals totals, UploadProgressFn onProgress,
                                  std::chrono::steady_clock::duration interval) {
    onProgress_ = std::move(onProgress);
    progress_ = UploadProgress{};
    progress_.filesTotal = totals.files;
    progress_.bytesTotal = totals.bytes;
    interval_ = interval;
    started_ = std::chrono::steady_clock::now();
    lastReport_ = started_;
    reportProgress(true);
}

void MultipartUpload::reportProgress(bool force) {
    if (!onProgress_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastReport_ < interval_) return;
    lastReport_ = now;
    progress_.elapsed = now - started_;
    onProgress_(progress_);
}

void MultipartUpload::queuePart(const PartHeaderInput& part) {
    pending_ = multipartPartHeader(boundary_, first_, part);
    first_ = false;
}

// A lone file goes without a name and with an empty absolute path: there is no tree to place it in.
void MultipartUpload::queueLoneFile() {
    loneFileQueued_ = true;
    PartHeaderInput part;
    part.kind = EntryKind::File;
    part.absPath = "";
    part.absPathEncoded = absPathEncoded_;
    queuePart(part);
    file_ = std::move(loneFd_);
}

tl::expected<void, std::string> MultipartUpload::queueEntry(const std::string& local, const std::string& partName) {
    auto st = sys::lstatPath(local);
    if (!st) return tl::unexpected(fileErrorText("lstat", local, st.error()));
    PartHeaderInput part;
    part.name = partName;
    part.mtime = st->mtimeSeconds;
    part.mtimeNsecs = st->mtimeNanoseconds;
    if (st->isFolder()) {
        // Its listing is read now, when the body reaches it, and its entries follow its part.
        auto names = listVisibleEntries(local);
        if (!names) return tl::unexpected(names.error());
        part.kind = EntryKind::Folder;
        part.mode = uploadMode(EntryKind::Folder, st->mode);
        queuePart(part);
        stack_.push_back(Frame{local, partName, std::move(*names), 0});
    } else if (st->isRegular()) {
        auto fd = sys::openForReading(local, false);
        if (!fd) return tl::unexpected(fileErrorText("open", local, fd.error()));
        part.kind = EntryKind::File;
        part.mode = uploadMode(EntryKind::File, st->mode);
        // The absolute path of a file is the one of the folder named in the call, followed by the path below it.
        part.absPath = rootAbsPath_ + local.substr(stack_.front().localPath.size());
        part.absPathEncoded = absPathEncoded_;
        queuePart(part);
        file_ = std::move(*fd);
        filePath_ = local;
    } else if (st->isSymlink()) {
        auto target = sys::readLink(local, st->size);
        if (!target) return tl::unexpected(fileErrorText("readlink", local, target.error()));
        part.kind = EntryKind::Symlink;
        part.mode = uploadMode(EntryKind::Symlink, 0777);
        queuePart(part);
        pending_ += *target;
    } else {
        return tl::unexpected(unrecognizedFileTypeText(local, st->mode));
    }
    return {};
}

tl::expected<void, std::string> MultipartUpload::advance() {
    pending_.clear();
    pendingOffset_ = 0;
    if (loneFile_) {
        if (!loneFileQueued_) {
            queueLoneFile();
            return {};
        }
    } else if (rootPart_) {
        queuePart(*rootPart_);
        rootPart_.reset();
        return {};
    } else {
        // Depth first: the next entry of the innermost folder that has entries left.
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next >= top.names.size()) {
                stack_.pop_back();
                continue;
            }
            const std::string& name = top.names[top.next++];
            return queueEntry(childPath(top.localPath, name), joinPath({top.partName, name}));
        }
    }
    pending_ = "\r\n--" + boundary_ + "--\r\n";
    finished_ = true;
    return {};
}

tl::expected<size_t, std::string> MultipartUpload::readFile(char* buf, size_t len) {
    for (;;) {
        auto read = sys::readSome(file_.get(), buf, len);
        if (!read) {
            file_.reset();
            return tl::unexpected(fileErrorText("read", filePath_, read.error()));
        }
        const size_t n = *read;
        if (n > 0) {
            progress_.bytesSent += static_cast<uint64_t>(n);
        } else {
            file_.reset();
            ++progress_.filesSent;
        }
        reportProgress(false);
        return static_cast<size_t>(n);
    }
}

tl::expected<size_t, std::string> MultipartUpload::read(char* buf, size_t len) {
    for (;;) {
        if (pendingOffset_ < pending_.size()) {
            const size_t n = std::min(len, pending_.size() - pendingOffset_);
            std::memcpy(buf, pending_.data() + pendingOffset_, n);
            pendingOffset_ += n;
            return n;
        }
        if (file_) {
            auto n = readFile(buf, len);
            if (!n || *n > 0) return n;
            continue;  // the file has ended: on to the next part
        }
        if (finished_) {
            reportProgress(true);
            onProgress_ = nullptr;
            return 0;
        }
        if (auto queued = advance(); !queued) return tl::unexpected(queued.error());
    }
}

}  // namespace orvane
