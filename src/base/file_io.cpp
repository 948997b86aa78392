#include "base/file_io.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "base/sys/files.hpp"

namespace orvane {

std::string fileErrorText(const std::string& op, const std::string& path, int err) {
    if (err == NOT_A_REGULAR_FILE) return fmt::format("{} {}: not a regular file", op, path);
    return fmt::format("{} {}: {}", op, path, sys::errorText(err));
}

int writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        auto n = sys::writeSome(fd, p, left);
        if (!n) {
            if (n.error() == EAGAIN) {
                // A descriptor someone else made non-blocking: wait for room, as a blocking write would.
                sys::waitWritable(fd);
                continue;
            }
            return n.error();
        }
        p += *n;
        left -= *n;
    }
    return 0;
}

void ensureStandardDescriptorsOpen() { sys::ensureStandardDescriptorsOpen(); }

tl::expected<std::string, FileFailure> readWholeFile(const std::string& filePath, size_t maxBytes, FileKinds kinds) {
    // Opened without waiting: a FIFO would otherwise hold the open until some writer came.
    auto fd = sys::openForReading(filePath, true);
    if (!fd) return tl::unexpected(FileFailure{"open", fd.error()});
    auto st = sys::statFd(fd->get());
    if (!st) return tl::unexpected(FileFailure{"read", st.error()});
    const bool regular = st->isRegular();
    // A folder is left to the read, which names it precisely ("Is a directory").
    if (kinds == FileKinds::RegularOnly && !regular && !st->isFolder()) {
        return tl::unexpected(FileFailure{"open", NOT_A_REGULAR_FILE});
    }
    if (regular && st->size > maxBytes) return tl::unexpected(FileFailure{"read", EFBIG});
    // What is not a regular file (a FIFO or a device named on purpose) is then read as a blocking reader would.
    if (!regular) {
        if (const int err = sys::makeBlocking(fd->get()); err != 0) return tl::unexpected(FileFailure{"read", err});
    }
    std::string content;
    char buf[65536];
    for (;;) {
        auto n = sys::readSome(fd->get(), buf, sizeof buf);
        if (!n) return tl::unexpected(FileFailure{"read", n.error()});
        if (*n == 0) return content;
        if (content.size() + *n > maxBytes) return tl::unexpected(FileFailure{"read", EFBIG});
        content.append(buf, *n);
    }
}

}  // namespace orvane
