#pragma once
// Waits on sockets for the port-forward tests. Each wait ends by a deadline, so a fault fails a test
// instead of hanging it; once the test has failed, the waits are short, so that it is not slow as well.
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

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

}  // namespace orvane::testing
