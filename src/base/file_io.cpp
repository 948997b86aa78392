#include "base/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace orvane {

std::string fileErrorText(const std::string& op, const std::string& path, int err) {
    if (err == NOT_A_REGULAR_FILE) return fmt::format("{} {}: not a regular file", op, path);
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

int writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor someone else made non-blocking: wait for room, as a blocking write would.
                pollfd ready{fd, POLLOUT, 0};
                (void)::poll(&ready, 1, -1);
                continue;
            }
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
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

tl::expected<std::string, FileFailure> readWholeFile(const std::string& filePath, size_t maxBytes, FileKinds kinds) {
    // Opened without waiting: a FIFO would otherwise hold the open until some writer came.
    UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return tl::unexpected(FileFailure{"open", errno});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(FileFailure{"read", errno});
    const bool regular = S_ISREG(st.st_mode);
    // A folder is left to the read, which names it precisely ("Is a directory").
    if (kinds == FileKinds::RegularOnly && !regular && !S_ISDIR(st.st_mode)) {
        return tl::unexpected(FileFailure{"open", NOT_A_REGULAR_FILE});
    }
    if (regular && static_cast<unsigned long long>(st.st_size) > maxBytes) {
        return tl::unexpected(FileFailure{"read", EFBIG});
    }
    // What is not a regular file (a FIFO or a device named on purpose) is then read as a blocking reader would.
    if (!regular) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return tl::unexpected(FileFailure{"read", errno});
        }
    }
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(FileFailure{"read", errno});
        }
        if (n == 0) return content;
        if (content.size() + static_cast<size_t>(n) > maxBytes) return tl::unexpected(FileFailure{"read", EFBIG});
        content.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace orvane
