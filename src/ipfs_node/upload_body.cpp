#include "ipfs_node/upload_body.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "base/file_io.hpp"
#include "ipfs_node/node_protocol.hpp"
#include "base/paths.hpp"

namespace orvane {

namespace {

constexpr uint32_t MODE_FOLDER_BIT = 1u << 31;
constexpr uint32_t MODE_SYMLINK_BIT = 1u << 27;

std::string baseName(const std::string& path) {
    if (path.empty()) return ".";
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return "/";
    size_t start = path.rfind('/', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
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
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return cleanPath(path);
    return joinPath({buf, path});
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
    if (kind == EntryKind::Folder) return readOnlyAttribute ? 0555 : 0777;
    return readOnlyAttribute ? 0444 : 0666;
}

std::string fileModeText(mode_t mode) {
    std::string out;
    if (S_ISDIR(mode)) out += 'd';
    if (S_ISLNK(mode)) out += 'L';
    if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
    if (S_ISFIFO(mode)) out += 'p';
    if (S_ISSOCK(mode)) out += 'S';
    if (mode & S_ISUID) out += 'u';
    if (mode & S_ISGID) out += 'g';
    if (S_ISCHR(mode)) out += 'c';
    if (mode & S_ISVTX) out += 't';
    if (out.empty()) out += '-';
    static constexpr char RWX[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? RWX[i] : '-';
    return out;
}

std::string multipartPartHeader(const std::string& boundary, bool first, const PartHeaderInput& part) {
    std::string out = first ? "--" : "\r\n--";
    out += boundary;
    out += "\r\n";
    if (part.absPath) {
        if (part.absPathEncoded || !fitsInHeaderValue(*part.absPath)) {
            out += "Abspath-Encoded: " + queryEscape(*part.absPath) + "\r\n";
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
                       queryEscape(part.name));
    switch (part.kind) {
        case EntryKind::Folder: out += "Content-Type: application/x-directory\r\n"; break;
        case EntryKind::File: out += "Content-Type: application/octet-stream\r\n"; break;
        case EntryKind::Symlink: out += "Content-Type: application/symlink\r\n"; break;
    }
    out += "\r\n";
    return out;
}

std::string randomMultipartBoundary() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 15; ++i) out += fmt::format("{:04x}", rd() & 0xFFFF);
    return out;
}

tl::expected<std::vector<std::string>, std::string> listVisibleEntries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return tl::unexpected(fileErrorText("open", folder, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;  // hidden entries, "." and ".."
        names.emplace_back(e->d_name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return tl::unexpected(fileErrorText("readdirent", folder, err));
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<MultipartUpload> MultipartUpload::forFile(int fd, const std::string& path, bool absPathEncoded) {
    std::unique_ptr<MultipartUpload> up(new MultipartUpload());
    up->boundary_ = randomMultipartBoundary();
    up->absPathEncoded_ = absPathEncoded;
    up->loneFile_ = true;
    up->loneFd_ = fd;
    up->filePath_ = path;
    return up;
}

tl::expected<std::unique_ptr<MultipartUpload>, std::string> MultipartUpload::forFolder(const std::string& localPath,
                                                                                      bool absPathEncoded) {
    std::unique_ptr<MultipartUpload> up(new MultipartUpload());
    up->boundary_ = randomMultipartBoundary();
    up->absPathEncoded_ = absPathEncoded;
    struct stat st {};
    if (::stat(localPath.c_str(), &st) != 0) return tl::unexpected(fileErrorText("stat", localPath, errno));
    auto names = listVisibleEntries(localPath);
    if (!names) return tl::unexpected(names.error());
    const std::string rootName = baseName(localPath);
    up->rootAbsPath_ = absolutePath(localPath);
    PartHeaderInput root;
    root.name = rootName;
    root.kind = EntryKind::Folder;
    root.mode = uploadMode(EntryKind::Folder, st.st_mode);
    root.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    root.mtimeNsecs = static_cast<int64_t>(st.st_mtim.tv_nsec);
    up->rootPart_ = root;
    up->stack_.push_back(Frame{localPath, rootName, std::move(*names), 0});
    return up;
}

MultipartUpload::~MultipartUpload() { closeFile(); }

tl::expected<UploadTotals, std::string> measureUploadTree(const std::string& localPath) {
    UploadTotals totals;
    std::vector<std::string> folders{localPath};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        auto names = listVisibleEntries(folder);
        if (!names) return tl::unexpected(names.error());
        for (const auto& name : *names) {
            const std::string local = folder + "/" + name;
            struct stat st {};
            if (::lstat(local.c_str(), &st) != 0) return tl::unexpected(fileErrorText("lstat", local, errno));
            if (S_ISDIR(st.st_mode)) {
                folders.push_back(local);
            } else if (S_ISREG(st.st_mode)) {
                ++totals.files;
                totals.bytes += static_cast<uint64_t>(st.st_size);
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

void MultipartUpload::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (loneFd_ >= 0) ::close(loneFd_);
    loneFd_ = -1;
}

bool MultipartUpload::advance(std::string& cause) {
    pending_.clear();
    pendingOffset_ = 0;
    if (loneFile_) {
        if (!loneFileQueued_) {
            loneFileQueued_ = true;
            PartHeaderInput part;
            part.kind = EntryKind::File;
            part.absPath = "";
            part.absPathEncoded = absPathEncoded_;
            pending_ = multipartPartHeader(boundary_, true, part);
            fd_ = loneFd_;
            loneFd_ = -1;
            first_ = false;
            return true;
        }
    } else if (rootPart_) {
        pending_ = multipartPartHeader(boundary_, true, *rootPart_);
        rootPart_.reset();
        first_ = false;
        return true;
    } else {
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next >= top.names.size()) {
                stack_.pop_back();
                continue;
            }
            const std::string name = top.names[top.next++];
            const std::string local = top.localPath + "/" + name;
            const std::string partName = joinPath({top.partName, name});
            struct stat st {};
            if (::lstat(local.c_str(), &st) != 0) {
                cause = fileErrorText("lstat", local, errno);
                return false;
            }
            PartHeaderInput part;
            part.name = partName;
            part.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
            part.mtimeNsecs = static_cast<int64_t>(st.st_mtim.tv_nsec);
            if (S_ISDIR(st.st_mode)) {
                auto names = listVisibleEntries(local);
                if (!names) {
                    cause = names.error();
                    return false;
                }
                part.kind = EntryKind::Folder;
                part.mode = uploadMode(EntryKind::Folder, st.st_mode);
                pending_ = multipartPartHeader(boundary_, first_, part);
                stack_.push_back(Frame{local, partName, std::move(*names), 0});
            } else if (S_ISREG(st.st_mode)) {
                const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    cause = fileErrorText("open", local, errno);
                    return false;
                }
                fd_ = fd;
                filePath_ = local;
                part.kind = EntryKind::File;
                part.mode = uploadMode(EntryKind::File, st.st_mode);
                part.absPath = rootAbsPath_ + local.substr(stack_.front().localPath.size());
                part.absPathEncoded = absPathEncoded_;
                pending_ = multipartPartHeader(boundary_, first_, part);
            } else if (S_ISLNK(st.st_mode)) {
                std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
                for (;;) {
                    const ssize_t n = ::readlink(local.c_str(), target.data(), target.size());
                    if (n < 0) {
                        cause = fileErrorText("readlink", local, errno);
                        return false;
                    }
                    if (static_cast<size_t>(n) < target.size()) {
                        target.resize(static_cast<size_t>(n));
                        break;
                    }
                    target.resize(target.size() * 2);
                }
                part.kind = EntryKind::Symlink;
                part.mode = uploadMode(EntryKind::Symlink, 0777);
                pending_ = multipartPartHeader(boundary_, first_, part);
                pending_ += target;
            } else {
                cause = fmt::format("unrecognized file type for {}: {}", local, fileModeText(st.st_mode));
                return false;
            }
            first_ = false;
            return true;
        }
    }
    pending_ = "\r\n--" + boundary_ + "--\r\n";
    finished_ = true;
    return true;
}

std::optional<size_t> MultipartUpload::read(char* buf, size_t len, std::string& cause) {
    for (;;) {
        if (pendingOffset_ < pending_.size()) {
            const size_t n = std::min(len, pending_.size() - pendingOffset_);
            std::memcpy(buf, pending_.data() + pendingOffset_, n);
            pendingOffset_ += n;
            return n;
        }
        if (fd_ >= 0) {
            const ssize_t n = ::read(fd_, buf, len);
            if (n < 0) {
                if (errno == EINTR) continue;
                cause = fileErrorText("read", filePath_, errno);
                closeFile();
                return std::nullopt;
            }
            if (n > 0) {
                progress_.bytesSent += static_cast<uint64_t>(n);
                reportProgress(false);
                return static_cast<size_t>(n);
            }
            closeFile();
            ++progress_.filesSent;
            reportProgress(false);
            continue;
        }
        if (finished_) {
            reportProgress(true);
            onProgress_ = nullptr;
            return 0;
        }
        if (!advance(cause)) return std::nullopt;
    }
}

}  // namespace orvane
