#pragma once
// Files through the operating system: what a path names, opening and reading, folder listings, links, folders,
// and the two things the state files need (an exclusive lock and an atomic replace). Errors are errno values
// (on Windows the system's error is turned into the nearest errno value), so every file error reads the same
// "<op> <path>: <reason>" everywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/unique_fd.hpp"

namespace orvane::sys {

// A file's type and permission bits in the Unix layout, whatever the platform: Windows reports a folder, a file
// or a symbolic link with the permission bits its read-only attribute gives (see windowsPermissionBits).
inline constexpr uint32_t MODE_TYPE = 0170000;
inline constexpr uint32_t MODE_FIFO = 0010000;
inline constexpr uint32_t MODE_CHAR_DEVICE = 0020000;
inline constexpr uint32_t MODE_FOLDER = 0040000;
inline constexpr uint32_t MODE_BLOCK_DEVICE = 0060000;
inline constexpr uint32_t MODE_REGULAR = 0100000;
inline constexpr uint32_t MODE_SYMLINK = 0120000;
inline constexpr uint32_t MODE_SOCKET = 0140000;
inline constexpr uint32_t MODE_SET_UID = 04000;
inline constexpr uint32_t MODE_SET_GID = 02000;
inline constexpr uint32_t MODE_STICKY = 01000;

struct FileStatus {
    uint32_t mode = 0;
    uint64_t size = 0;
    int64_t mtimeSeconds = 0;  // since 1970-01-01 UTC
    int64_t mtimeNanoseconds = 0;
    uint32_t type() const { return mode & MODE_TYPE; }
    bool isFolder() const { return type() == MODE_FOLDER; }
    bool isRegular() const { return type() == MODE_REGULAR; }
    bool isSymlink() const { return type() == MODE_SYMLINK; }
};

// What path names, following a final symbolic link (stat) or not (lstat).
tl::expected<FileStatus, int> statPath(const std::string& path);
tl::expected<FileStatus, int> lstatPath(const std::string& path);
// What an open descriptor names.
tl::expected<FileStatus, int> statFd(int fd);

// Opens path for reading. With withoutWaiting the open itself never waits (a FIFO with no writer, a device);
// the descriptor then reads without blocking until makeBlocking.
tl::expected<UniqueFd, int> openForReading(const std::string& path, bool withoutWaiting);
// Lets a descriptor opened withoutWaiting read as a blocking reader does; gives 0 or the errno value.
int makeBlocking(int fd);
// One read of at most len bytes, retried after interruptions: the count (0 at the end) or the errno value.
tl::expected<size_t, int> readSome(int fd, char* buf, size_t len);
// One write, retried after interruptions: the count, or the errno value (EAGAIN when a non-blocking fd is full).
tl::expected<size_t, int> writeSome(int fd, const char* data, size_t len);
// Waits until fd can take a write (for a descriptor someone else made non-blocking).
void waitWritable(int fd);

// Opens the null device onto each of the standard descriptors that is closed, so that no file or socket the
// tool opens later becomes its standard error or a child's standard stream.
void ensureStandardDescriptorsOpen();

// The names in a folder except those beginning with "." (hidden entries, "." and ".."), in byte order; the
// error is the failed operation ("open" or "readdirent") and the errno value.
struct ListFailure {
    std::string op;
    int err = 0;
};
tl::expected<std::vector<std::string>, ListFailure> listVisibleNames(const std::string& folder);

// The target text of a symbolic link, read whole however long it is (sizeHint: what lstat said).
tl::expected<std::string, int> readLink(const std::string& path, uint64_t sizeHint);

// The working folder, or "" when it cannot be told.
std::string currentFolder();
// Whether path is absolute in the platform's sense (on Windows also "C:\x", "\\server\share", "\x").
bool isAbsolutePath(std::string_view path);

// Creates the folder and the missing folders above it; the error is "mkdir <path>: <reason>".
tl::expected<void, std::string> makeFolders(const std::string& dir);

// Replaces the file at path (following a symbolic link to where it points) with bytes, atomically: a reader
// sees the old content or the new, never a part. The error reads "open <path>: <reason>", "write <path>:
// <reason>" or "open <path>: not a regular file", naming path as given.
tl::expected<void, std::string> replaceFileAtomically(const std::string& path, const std::string& bytes);

// An exclusive lock held as long as the descriptor is open.
// The lock of a state file: taken on the folder itself where the system can, else on lockFilePath beside it.
// The error reads "lock <path>: <reason>".
tl::expected<UniqueFd, std::string> lockFolder(const std::string& folder, const std::string& lockFilePath);
// Opens (creating it) a lock file; the errno value on failure.
tl::expected<UniqueFd, int> openLockFile(const std::string& path);
// Takes the lock on fd: 0, EWOULDBLOCK when it is held elsewhere and wait is false, or the errno value.
int lockExclusive(int fd, bool wait);

// The reason text of an errno value, as the C library words it.
std::string errorText(int err);

}  // namespace orvane::sys
