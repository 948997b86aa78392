#include "base/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace orvane {

std::string fileErrorText(const std::string& op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

int writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

tl::expected<std::string, FileFailure> readWholeFile(const std::string& filePath, size_t maxBytes) {
    UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return tl::unexpected(FileFailure{"open", errno});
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
