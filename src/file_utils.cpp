/*
 * Reads a whole file with POSIX open and read. The two callers differ only in how a failure is
 * reported: not at all, or as one line on the run's error sink that names the step that failed.
 */
#include "file_utils.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace orvane {

std::string fileErrorText(const std::string& op, const std::string& path, int err) {
    return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

namespace {

struct ReadFailure {
    bool opened = false;
    int err = 0;
};

// Reads in 64 KiB chunks until read gives 0. An interrupted read is retried; any other read error
// closes the descriptor and records errno with opened set, so the caller can write "read" rather
// than "open".
std::optional<std::string> readWhole(const std::string& filePath, ReadFailure& failure) {
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure = {false, errno};
        return std::nullopt;
    }
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = {true, errno};
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

std::optional<std::string> readFileAsString(const std::string& filePath) {
    ReadFailure failure;
    return readWhole(filePath, failure);
}

std::optional<std::string> readFileAsStringWithContext(const ProcessCommandContext& ctx, const std::string& filePath) {
    ReadFailure failure;
    auto content = readWhole(filePath, failure);
    if (!content) ctx.errors(fileErrorText(failure.opened ? "read" : "open", filePath, failure.err));
    return content;
}

}  // namespace orvane
