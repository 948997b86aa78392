#pragma once
#include <utility>

namespace orvane {

namespace sys {
// Closes a descriptor (a C runtime descriptor on Windows).
void closeFd(int fd);
}  // namespace sys

// Owns one file descriptor and closes it once: at the end of its life, on reset, or never after release.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes fd.
    void reset(int fd = -1) {
        if (fd_ >= 0) sys::closeFd(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace orvane
