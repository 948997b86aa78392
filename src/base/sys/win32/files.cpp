/*
 * Gives the POSIX-style file calls of base/sys their Windows form. Paths are widened and opened
 * with CreateFileW, and handles are wrapped as C runtime descriptors through descriptorFor.
 * Windows error codes become errno values through errnoFromWindows, or through errnoForPath when a
 * path is at fault. Status calls fill a FileStatus from a handle's information (kind, permission
 * bits, size and write time), and reads and writes go straight to the handle behind a descriptor.
 * Folder listing, link reading, folder creation, whole-file replacement through a temporary file
 * and exclusive locking of a lock file complete the set.
 */
#include "base/sys/files.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "windows_text.hpp"

namespace orvane::sys {

// Maps a Windows error code to the nearest errno value; several codes share one value (a sharing
// violation reads as EACCES, a lock violation as EWOULDBLOCK), and any code not listed becomes
// EIO.
int errnoFromWindows(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_ENVVAR_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_LOCK_VIOLATION:
        case ERROR_IO_PENDING: return EWOULDBLOCK;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return EEXIST;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: return ENOSYS;
        case ERROR_INVALID_PARAMETER: return EINVAL;
        default: return EIO;
    }
}

// Closing the descriptor also closes the Windows handle it wraps.
void closeFd(int fd) { ::_close(fd); }

namespace {

// For a descriptor that is not open, _get_osfhandle gives -1, which is INVALID_HANDLE_VALUE after
// the cast; statFd relies on that.
HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A handle of the system's own, closed once.
struct OwnedHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit OwnedHandle(HANDLE handle) : h(handle) {}
    ~OwnedHandle() {
        // Both INVALID_HANDLE_VALUE and null are treated as holding nothing, so neither is passed
        // to CloseHandle.
        if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    // Gives the handle up and leaves the invalid value behind, so the destructor then closes
    // nothing.
    HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// Hands a handle over to a C runtime descriptor; the errno value on failure (the handle is closed then).
tl::expected<UniqueFd, int> descriptorFor(HANDLE h, int flags) {
    // _O_BINARY keeps the C runtime from translating line ends on this descriptor; on success the
    // descriptor owns h, and closing it closes the handle.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        // Every failure here is reported as EMFILE, whatever the runtime's cause.
        return tl::unexpected(EMFILE);
    }
    return UniqueFd(fd);
}

constexpr int64_t EPOCH_DIFFERENCE_100NS = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

// The kind comes from the directory and reparse attributes or the handle's type, the permission
// bits from the read-only attribute, and the time from the last write. mayBeLink is true only from
// lstatPath, whose handle may be the link itself; a followed handle is reported as what it points
// to.
tl::expected<FileStatus, int> statusOfHandle(HANDLE h, bool mayBeLink) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        // A pipe or a console has no file information: only its type tells.
        const DWORD type = ::GetFileType(h);
        // Pipes and console devices get fixed read-write bits for everyone, and zero size and
        // time.
        if (type == FILE_TYPE_PIPE) return FileStatus{MODE_FIFO | 0666, 0, 0, 0};
        if (type == FILE_TYPE_CHAR) return FileStatus{MODE_CHAR_DEVICE | 0666, 0, 0, 0};
        return tl::unexpected(errnoFromWindows(::GetLastError()));
    }
    FileStatus s;
    const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool link = false;
    // Only a symbolic-link reparse tag makes a link; other reparse points, such as mount points,
    // fall through to folder or file.
    if (mayBeLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        link = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
               tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
    }
    if (link) {
        s.mode = MODE_SYMLINK | 0777;
    } else if (folder) {
        s.mode = MODE_FOLDER | windowsPermissionBits(true, readOnly);
    } else {
        const DWORD type = ::GetFileType(h);
        const uint32_t kind = type == FILE_TYPE_PIPE   ? MODE_FIFO
                              : type == FILE_TYPE_CHAR ? MODE_CHAR_DEVICE
                                                       : MODE_REGULAR;
        s.mode = kind | windowsPermissionBits(false, readOnly);
    }
    // The size comes in two 32-bit halves, joined high then low.
    s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // FILETIME counts 100-nanosecond ticks since 1601; subtracting the epoch difference gives
    // ticks since 1970, negative for earlier times.
    const int64_t t = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                           info.ftLastWriteTime.dwLowDateTime) -
                      EPOCH_DIFFERENCE_100NS;
    s.mtimeSeconds = t / 10000000;
    s.mtimeNanoseconds = (t % 10000000) * 100;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: t = -5
    // gives 0 seconds and -500 ns, corrected here to -1 second and 999999500 ns.
    if (s.mtimeNanoseconds < 0) {
        s.mtimeNanoseconds += 1000000000;
        s.mtimeSeconds -= 1;
    }
    return s;
}

// The errno value of a failed open or creation of path. Windows says "path not found" also when a folder on
// the way is a file: that case is told apart as POSIX systems tell it (ENOTDIR), so that a configuration
// folder that is a file gives the same line everywhere.
int errnoForPath(DWORD err, const std::string& path) {
    // Walks the prefixes that end at a separator, longest first: for "a/b/c.txt", "a/b" is tried,
    // then "a". The first prefix that exists decides: a folder means only a later part is missing
    // (ENOENT), anything else means a file stands where a folder should be (ENOTDIR). A prefix at
    // position 0 is not tried, and when no prefix exists the plain mapping applies.
    if (err == ERROR_PATH_NOT_FOUND) {
        for (size_t pos = path.find_last_of("/\\"); pos != std::string::npos && pos > 0;
             pos = path.find_last_of("/\\", pos - 1)) {
            const DWORD attributes = ::GetFileAttributesW(widen(path.substr(0, pos)).c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) continue;
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ENOENT : ENOTDIR;
        }
    }
    return errnoFromWindows(err);
}

// Opens with only FILE_READ_ATTRIBUTES and every share mode, so a file held open by another
// program can still be examined; the handle closes when h leaves scope.
tl::expected<FileStatus, int> statusOfPath(const std::string& path, bool followLink) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open too
    // Without following, the open lands on the link itself rather than its target.
    if (!followLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    OwnedHandle h(::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                                nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return tl::unexpected(errnoForPath(::GetLastError(), path));
    return statusOfHandle(h.h, !followLink);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Follows a link to its target, as stat does.
tl::expected<FileStatus, int> statPath(const std::string& path) { return statusOfPath(path, true); }

// Reports a symbolic link as itself, as lstat does.
tl::expected<FileStatus, int> lstatPath(const std::string& path) { return statusOfPath(path, false); }

// The descriptor's handle is only borrowed and not closed; it is examined with mayBeLink false.
tl::expected<FileStatus, int> statFd(int fd) {
    const HANDLE h = osHandle(fd);
    if (h == INVALID_HANDLE_VALUE) return tl::unexpected(EBADF);
    return statusOfHandle(h, false);
}

// The second parameter is ignored. Every share mode is granted so the file can be read while
// others write, rename or delete it.
tl::expected<UniqueFd, int> openForReading(const std::string& path, bool) {
    // Opening never waits on Windows (a pipe without a free instance fails at once); a folder opens, and its
    // read fails as on POSIX systems.
    const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return tl::unexpected(errnoForPath(::GetLastError(), path));
    return descriptorFor(h, _O_RDONLY);
}

// Does nothing and reports success (0).
int makeBlocking(int) { return 0; }

// At most 1 << 30 bytes are asked per call so the length fits a DWORD; reading fewer bytes than
// asked is a normal result.
tl::expected<size_t, int> readSome(int fd, char* buf, size_t len) {
    const HANDLE h = osHandle(fd);
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
    if (::ReadFile(h, buf, ask, &n, nullptr)) return static_cast<size_t>(n);
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;  // every writer has gone: the end
    // When the read fails with one of these codes, the handle's attributes are checked, and a
    // folder gives EISDIR as on POSIX systems.
    if (err == ERROR_INVALID_FUNCTION || err == ERROR_ACCESS_DENIED) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return tl::unexpected(EISDIR);
        }
    }
    return tl::unexpected(errnoFromWindows(err));
}

// As in readSome, at most 1 << 30 bytes go per call and the count written is returned; a short
// count is not an error.
tl::expected<size_t, int> writeSome(int fd, const char* data, size_t len) {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
    if (!::WriteFile(osHandle(fd), data, ask, &n, nullptr)) return tl::unexpected(errnoFromWindows(::GetLastError()));
    return static_cast<size_t>(n);
}

// Only pauses one millisecond; the descriptor is not examined.
void waitWritable(int) { ::Sleep(1); }

void ensureStandardDescriptorsOpen() {
    // A program started without a console (or with a standard handle closed) gets the null device there.
    for (int fd = 0; fd <= 2; ++fd) {
        // _get_osfhandle gives -1 for a descriptor that is not open.
        const intptr_t held = ::_get_osfhandle(fd);
        if (held != -1 && held != -2) continue;  // -2: the descriptor has no stream (no console)
        // The null device is opened read-only for standard input and write-only for the two
        // outputs; when _wopen already returns the wanted number, nothing has to move.
        const int opened = ::_wopen(L"NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened >= 0 && opened != fd) {
            (void)::_dup2(opened, fd);
            ::_close(opened);
        }
        // SetStdHandle makes the Windows standard handle match the runtime descriptor, so code
        // that asks Windows for its standard handles reaches the same device.
        const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        ::SetStdHandle(which[fd], osHandle(fd));
    }
}

// Returns the names in folder that do not start with a dot, sorted; a ListFailure names the failed
// step ("open" or "readdirent") and its errno value.
tl::expected<std::vector<std::string>, ListFailure> listVisibleNames(const std::string& folder) {
    std::wstring pattern = widen(folder);
    // Appending "\*" matches every entry of the folder: "C:\data" becomes "C:\data\*", and an
    // empty folder string becomes "\*".
    if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A folder named as a file: the open of a folder fails as on POSIX systems.
        return tl::unexpected(ListFailure{"open", err == ERROR_DIRECTORY ? ENOTDIR : errnoFromWindows(err)});
    }
    std::vector<std::string> names;
    // The loop ends only through a failed FindNextFileW; ERROR_NO_MORE_FILES is the normal end,
    // and any other code is reported after the search handle is closed.
    DWORD err = ERROR_NO_MORE_FILES;
    for (;;) {
        if (entry.cFileName[0] != L'.') names.push_back(narrow(entry.cFileName));  // not hidden, "." or ".."
        if (!::FindNextFileW(find, &entry)) {
            err = ::GetLastError();
            break;
        }
    }
    ::FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return tl::unexpected(ListFailure{"readdirent", errnoFromWindows(err)});
    // std::sort orders the narrowed names by their characters, so the order does not depend on the
    // order the file system returned.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The reparse data of a symbolic link (the layout of REPARSE_DATA_BUFFER, which only the driver kit declares).
struct SymlinkReparseData {
    DWORD reparseTag;
    WORD reparseDataLength;
    WORD reserved;
    // Offsets and lengths are in bytes, measured from pathBuffer, not in characters.
    WORD substituteNameOffset;
    WORD substituteNameLength;
    WORD printNameOffset;
    WORD printNameLength;
    ULONG flags;
    // Holds both names; its declared size of one only marks where the names start inside the
    // larger buffer.
    WCHAR pathBuffer[1];
};

}  // namespace

// The second parameter is ignored. FILE_FLAG_OPEN_REPARSE_POINT reaches the link itself, and
// FSCTL_GET_REPARSE_POINT copies its reparse data into a buffer of the largest size such data can
// have.
tl::expected<std::string, int> readLink(const std::string& path, uint64_t) {
    OwnedHandle h(::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return tl::unexpected(errnoFromWindows(::GetLastError()));
    std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!::DeviceIoControl(h.h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                           nullptr)) {
        return tl::unexpected(errnoFromWindows(::GetLastError()));
    }
    const auto* data = reinterpret_cast<const SymlinkReparseData*>(buf.data());
    // Other reparse points, such as junctions, are not links here and give EINVAL, as readlink
    // does for a path that is not a link.
    if (data->reparseTag != IO_REPARSE_TAG_SYMLINK) return tl::unexpected(EINVAL);
    // The name as the user made the link; the substitute name (with its \??\ prefix) when there is none.
    const bool printName = data->printNameLength > 0;
    const WORD offset = printName ? data->printNameOffset : data->substituteNameOffset;
    const WORD length = printName ? data->printNameLength : data->substituteNameLength;
    // Byte values become character counts: a name at offset 8 with length 12 starts at
    // pathBuffer[4] and is 6 characters long.
    return narrow(std::wstring_view(data->pathBuffer + offset / sizeof(WCHAR), length / sizeof(WCHAR)));
}

// The first call returns the size needed including the terminating null; the second fills the
// buffer and returns the length without it.
std::string currentFolder() {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return "";
    std::wstring buf(size, L'\0');
    const DWORD n = ::GetCurrentDirectoryW(size, buf.data());
    // A result at or beyond size means the current folder became longer between the two calls;
    // that case, like a failure, gives an empty string.
    if (n == 0 || n >= size) return "";
    buf.resize(n);
    return narrow(buf);
}

// Only a UNC path or a drive letter followed by a separator counts: "C:\x" and "\\srv\share" are
// absolute, while "C:x" (relative to that drive's current folder) and "\x" (relative to the
// current drive) are not.
bool isAbsolutePath(std::string_view path) {
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;  // \\server\share
    return path.size() >= 3 && path[1] == ':' && isSeparator(path[2]);
}

// Uses the C runtime's message for the errno value.
std::string errorText(int err) { return std::strerror(err); }

// Creates dir and any missing parents one prefix at a time, shortest first.
tl::expected<void, std::string> makeFolders(const std::string& dir) {
    if (dir.empty()) return {};
    // An existing path, folder or not, ends the work at once.
    if (::GetFileAttributesW(widen(dir).c_str()) != INVALID_FILE_ATTRIBUTES) return {};
    const DWORD lookup = ::GetLastError();
    // Any other look-up failure (a file in the way among them) is left to the open that follows, which meets
    // the same cause and reports it.
    if (lookup != ERROR_FILE_NOT_FOUND && lookup != ERROR_PATH_NOT_FOUND) return {};
    // A file standing where a folder belongs is likewise left to the later open, which reports
    // ENOTDIR.
    if (errnoForPath(lookup, dir) == ENOTDIR) return {};
    // The parts that cannot be made: a drive ("C:") and the server and share of a UNC path.
    size_t start = 0;
    // For "C:\x\y", start is 2, so the bare "C:" is never made. For "\\srv\share\d", start moves
    // past the second separator after the leading pair, to the index of "d", so neither "\\srv"
    // nor "\\srv\share" is made.
    if (dir.size() >= 2 && dir[1] == ':') start = 2;
    if (dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1])) {
        size_t seen = 0;
        start = 2;
        while (start < dir.size() && seen < 2) {
            if (isSeparator(dir[start])) ++seen;
            ++start;
        }
    }
    // pos also reaches dir.size() so the whole path is made last. A prefix ending in a separator,
    // from a doubled or trailing one, is skipped, and ERROR_ALREADY_EXISTS is accepted so existing
    // prefixes do not stop the walk.
    for (size_t pos = start; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && !isSeparator(dir[pos])) continue;
        const std::string partial = dir.substr(0, pos);
        if (partial.size() <= start || isSeparator(partial.back())) continue;
        if (!::CreateDirectoryW(widen(partial).c_str(), nullptr)) {
            const DWORD err = ::GetLastError();
            if (err != ERROR_ALREADY_EXISTS)
                return tl::unexpected(fileErrorText("mkdir", partial, errnoForPath(err, partial)));
        }
    }
    return {};
}

// Writes bytes to a new temporary file in the target's folder, flushes it, and then replaces or
// renames it into the target's place, so the target is never written in place.
tl::expected<void, std::string> replaceFileAtomically(const std::string& path, const std::string& bytes) {
    const std::wstring target = widen(path);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return tl::unexpected(fmt::format("open {}: not a regular file", path));
    }
    // A read-only file is refused as opening it for writing would be.
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return tl::unexpected(fileErrorText("open", path, EACCES));
    // A path without a separator uses the current folder: "x.cfg" gives dir "." and base "x.cfg".
    // Keeping the temporary file in the same folder keeps the final move on one volume.
    const size_t slash = path.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device rd;
    // The process id and a random number make a clash unlikely; CREATE_NEW fails rather than reuse
    // an existing file, and share mode 0 keeps others out while it is written.
    const std::wstring temp = widen(fmt::format("{}\\.{}.tmp-{}-{:08x}", dir, base, ::GetCurrentProcessId(), rd()));
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return tl::unexpected(fileErrorText("open", path, errnoFromWindows(::GetLastError())));
    DWORD err = 0;
    size_t done = 0;
    // WriteFile may write less than asked; done advances by what was written, and the loop stops
    // at the first failure.
    while (err == 0 && done < bytes.size()) {
        DWORD n = 0;
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        if (!::WriteFile(h, bytes.data() + done, ask, &n, nullptr)) err = ::GetLastError();
        done += n;
    }
    // Flushing before the move puts the new content on disk before it takes the target's name.
    if (err == 0 && !::FlushFileBuffers(h)) err = ::GetLastError();
    ::CloseHandle(h);
    if (err == 0) {
        // ReplaceFileW keeps the replaced file's attributes and security; a new file is moved into place.
        const bool replaced = exists && ::ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        // MoveFileExW takes over both for a new target and when ReplaceFileW failed;
        // MOVEFILE_WRITE_THROUGH returns only once the move is on disk.
        if (!replaced &&
            !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            err = ::GetLastError();
        }
    }
    // On any failure the temporary file is deleted before the error is returned.
    if (err != 0) {
        ::DeleteFileW(temp.c_str());
        return tl::unexpected(fileErrorText("write", path, errnoFromWindows(err)));
    }
    return {};
}

// Locks the whole file from offset 0: the zeroed OVERLAPPED gives the start and the two MAXDWORD
// halves the largest length. Returns 0 or an errno value; without waiting, a lock held elsewhere
// fails with ERROR_LOCK_VIOLATION, which becomes EWOULDBLOCK.
int lockExclusive(int fd, bool wait) {
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(osHandle(fd), flags, 0, MAXDWORD, MAXDWORD, &at)) return 0;
    return errnoFromWindows(::GetLastError());
}

// OPEN_ALWAYS creates the lock file when missing and opens it otherwise; every share mode lets
// other processes open it too, so they contend at the lock and not at the open.
tl::expected<UniqueFd, int> openLockFile(const std::string& path) {
    const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return tl::unexpected(errnoForPath(::GetLastError(), path));
    return descriptorFor(h, _O_RDWR);
}

// The folder parameter is ignored; the returned descriptor holds the lock for as long as it stays
// open.
tl::expected<UniqueFd, std::string> lockFolder(const std::string&, const std::string& lockFilePath) {
    // A folder cannot carry a byte-range lock on Windows: the lock is always taken on the lock file beside the
    // state file.
    auto fd = openLockFile(lockFilePath);
    if (!fd) return tl::unexpected(fileErrorText("lock", lockFilePath, fd.error()));
    if (const int err = lockExclusive(fd->get(), true); err != 0) {
        return tl::unexpected(fileErrorText("lock", lockFilePath, err));
    }
    return std::move(*fd);
}

}  // namespace orvane::sys
