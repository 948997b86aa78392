#pragma once
// Sockets for the port-forward tests. Each wait ends by a deadline, so a fault fails a test instead of
// hanging it; once the test has failed, the waits are short, so that it is not slow as well.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "base/unique_fd.hpp"

namespace orvane::testing {

using Clock = std::chrono::steady_clock;

inline constexpr auto WAIT_LIMIT = std::chrono::seconds(20);
inline constexpr auto WAIT_LIMIT_AFTER_FAILURE = std::chrono::seconds(1);

inline Clock::time_point deadlineFromNow() {
    return Clock::now() + (::testing::Test::HasFailure() ? WAIT_LIMIT_AFTER_FAILURE : WAIT_LIMIT);
}

// Waits until fd is ready for events; false when the deadline has passed.
inline bool waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A non-blocking socket listening on 127.0.0.1 at a port the system chose.
struct LoopbackListener {
    UniqueFd fd;
    int port = 0;
};
inline LoopbackListener listenOnLoopback() {
    LoopbackListener l{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), 0};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd.get(), 16) != 0 ||
        ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    l.port = ntohs(a.sin_port);
    return l;
}

}  // namespace orvane::testing
