#include "base/sys/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/paths.hpp"

namespace orvane::sys {

static_assert(MODE_FOLDER == S_IFDIR && MODE_REGULAR == S_IFREG && MODE_SYMLINK == S_IFLNK && MODE_FIFO == S_IFIFO &&
              MODE_CHAR_DEVICE == S_IFCHR && MODE_BLOCK_DEVICE == S_IFBLK && MODE_SOCKET == S_IFSOCK &&
              MODE_TYPE == S_IFMT && MODE_SET_UID == S_ISUID && MODE_SET_GID == S_ISGID && MODE_STICKY == S_ISVTX);

void closeFd(int fd) { ::close(fd); }

namespace {

FileStatus statusOf(const struct stat& st) {
    FileStatus s;
    s.mode = static_cast<uint32_t>(st.st_mode);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    s.mtimeNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return s;
}

struct FolderListingCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using FolderListing = std::unique_ptr<DIR, FolderListingCloser>;

}  // namespace

tl::expected<FileStatus, int> statPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tl::unexpected(errno);
    return statusOf(st);
}

tl::expected<FileStatus, int> lstatPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(errno);
    return statusOf(st);
}

tl::expected<FileStatus, int> statFd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tl::unexpected(errno);
    return statusOf(st);
}

tl::expected<UniqueFd, int> openForReading(const std::string& path, bool withoutWaiting) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (withoutWaiting ? O_NONBLOCK : 0)));
    if (!fd) return tl::unexpected(errno);
    return fd;
}

int makeBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

tl::expected<size_t, int> readSome(int fd, char* buf, size_t len) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, len);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return tl::unexpected(errno);
    }
}

tl::expected<size_t, int> writeSome(int fd, const char* data, size_t len) {
    for (;;) {
        const ssize_t n = ::write(fd, data, len);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EWOULDBLOCK) return tl::unexpected(EAGAIN);
        if (errno != EINTR) return tl::unexpected(errno);
    }
}

void waitWritable(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    (void)::poll(&ready, 1, -1);
}

void ensureStandardDescriptorsOpen() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and every lower one is open by now: this is fd itself.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            (void)::dup2(opened, fd);
            ::close(opened);
        }
    }
}

tl::expected<std::vector<std::string>, ListFailure> listVisibleNames(const std::string& folder) {
    const FolderListing dir(::opendir(folder.c_str()));
    if (!dir) return tl::unexpected(ListFailure{"open", errno});
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;  // hidden entries, "." and ".."
        names.emplace_back(e->d_name);
        errno = 0;
    }
    const int err = errno;
    if (err != 0) return tl::unexpected(ListFailure{"readdirent", err});
    std::sort(names.begin(), names.end());
    return names;
}

tl::expected<std::string, int> readLink(const std::string& path, uint64_t sizeHint) {
    std::string target(static_cast<size_t>(sizeHint > 0 ? sizeHint : PATH_MAX), '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return tl::unexpected(errno);
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

std::string currentFolder() {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return "";
    return buf;
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string errorText(int err) { return std::strerror(err); }

tl::expected<void, std::string> makeFolders(const std::string& dir) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
    // Any other look-up failure (no search permission, a file in the way) is left to the open that follows,
    // which meets the same cause and reports it for the operation that was asked for; creating folders
    // would only fail on it as well, under another name.
    if (errno != ENOENT) return {};
    std::string partial;
    size_t pos = 0;
    const std::string cleaned = cleanPath(dir);
    while (pos <= cleaned.size()) {
        size_t next = cleaned.find('/', pos);
        if (next == std::string::npos) next = cleaned.size();
        partial = cleaned.substr(0, next);
        pos = next + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return tl::unexpected(fileErrorText("mkdir", partial, errno));
        }
    }
    return {};
}

namespace {

// The path that path names once every symbolic link of its last component is followed (the link's
// target need not exist). Gives path itself when it is no link; stops after 40 links, as the system does.
std::string followLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat lst {};
        if (::lstat(current.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return current;
        std::string link(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : PATH_MAX), '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0) return current;
        link.resize(static_cast<size_t>(n));
        if (link.empty()) return current;
        if (link.front() == '/') {
            current = link;
        } else {
            const auto slash = current.rfind('/');
            current = slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
        }
    }
    return current;
}

// Where a save writes, once links are followed, and what is there now.
struct SaveTarget {
    std::string path;
    bool exists = false;
    struct stat st {};
};

// The target of a save of the state file at path: a regular file the user may write, or none yet.
tl::expected<SaveTarget, std::string> saveTarget(const std::string& path) {
    SaveTarget target;
    // A state file that is a symbolic link is rewritten where the link points, also when the link
    // dangles: the save then creates its target.
    target.path = followLinks(path);
    target.exists = ::stat(target.path.c_str(), &target.st) == 0;
    if (target.exists && !S_ISREG(target.st.st_mode)) {
        return tl::unexpected(fmt::format("open {}: not a regular file", path));
    }
    // The file is replaced through a temporary file and a rename, which needs only the folder to be
    // writable: a file the user may not write is refused as opening it for writing would be.
    if (target.exists && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
        return tl::unexpected(fileErrorText("open", path, errno));
    }
    return target;
}

}  // namespace

tl::expected<void, std::string> replaceFileAtomically(const std::string& path, const std::string& bytes) {
    auto found = saveTarget(path);
    if (!found) return tl::unexpected(found.error());
    const SaveTarget& target = *found;
    // Writes bytes to a new file beside the target (with the target's mode and, where allowed, owner) and
    // renames it over the target. Errors name path, the state file as the user knows it.
    const auto slash = target.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.path.substr(0, slash));
    const std::string base = slash == std::string::npos ? target.path : target.path.substr(slash + 1);
    std::random_device rd;
    const std::string temp = fmt::format("{}/.{}.tmp-{}-{:08x}", dir, base, ::getpid(), rd());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(fileErrorText("open", path, errno));
    if (target.exists) {
        (void)::fchmod(fd.get(), target.st.st_mode & 07777);
        if (::fchown(fd.get(), target.st.st_uid, target.st.st_gid) != 0) {
            // keeping the owner is best effort
        }
    }
    int err = writeAll(fd.get(), bytes);
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    fd.reset();
    if (err == 0 && ::rename(temp.c_str(), target.path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return tl::unexpected(fileErrorText("write", path, err));
    }
    const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) (void)::fsync(dirFd.get());
    return {};
}

int lockExclusive(int fd, bool wait) {
    int err = 0;
    do {
        err = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    } while (err == EINTR);
    return err;
}

tl::expected<UniqueFd, int> openLockFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(errno);
    return fd;
}

tl::expected<UniqueFd, std::string> lockFolder(const std::string& dir, const std::string& lockFilePath) {
    // The lock is taken on the folder itself, opened for reading only: it needs no file that could be
    // missing, unwritable or of the wrong kind, and every process that can read the folder takes the same lock.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return tl::unexpected(fileErrorText("lock", dir, errno));
    int err = lockExclusive(fd.get(), true);
    if (err == 0) return fd;
    if (err == EBADF || err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) {
        // Some network file systems lock only descriptors open for writing, which a folder never is:
        // there the lock is taken on a lock file beside the state file instead.
        fd.reset(::open(lockFilePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) return tl::unexpected(fileErrorText("lock", lockFilePath, errno));
        err = lockExclusive(fd.get(), true);
        if (err == 0) return fd;
    }
    return tl::unexpected(fileErrorText("lock", dir, err));
}

}  // namespace orvane::sys
