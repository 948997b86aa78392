#pragma once
// Sockets for the port-forward tests. Each wait ends by a deadline, so a fault fails a test instead of
// hanging it; once the test has failed, the waits are short, so that it is not slow as well.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <string_view>
#include <string>
#include <functional>
#include <stdexcept>

#include "base/unique_fd.hpp"
#include "net/byte_stream.hpp"

namespace orvane::testing {

// One end of a socket pair as the byte stream of an upgraded connection (in place of the TLS connection to the
// server), never blocking.
class SocketStream : public ByteStream {
public:
    explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}
    int pollFd() const override { return fd_.get(); }
    IoResult send(const char* data, size_t len) override {
        return result(::send(fd_.get(), data, len, MSG_NOSIGNAL | MSG_DONTWAIT));
    }
    IoResult recv(char* buf, size_t len) override { return result(::recv(fd_.get(), buf, len, MSG_DONTWAIT)); }

private:
    static IoResult result(ssize_t n) {
        if (n > 0) return {IoStatus::OK, static_cast<size_t>(n), {}};
        if (n == 0) return {IoStatus::CLOSED, 0, {}};
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {IoStatus::AGAIN, 0, {}};
        return {IoStatus::FAILED, 0, std::strerror(errno)};
    }
    UniqueFd fd_;
};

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

// Serves one connection on a loopback port: reads the request head, writes the reply (given, or made from the
// request) and closes, all within a deadline, so that it always ends.
class OneReplyServer {
public:
    using Answer = std::function<std::string(const std::string& request)>;
    explicit OneReplyServer(std::string reply)
        : OneReplyServer([reply = std::move(reply)](const std::string&) { return reply; }) {}
    explicit OneReplyServer(Answer answer) : listener_(listenOnLoopback()) {
        thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
    }
    ~OneReplyServer() {
        if (thread_.joinable()) thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
    int port() const { return listener_.port; }
    // The request head the server read (after the reply went out).
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve(const Answer& answer) {
        const auto deadline = deadlineFromNow();
        if (!waitReady(listener_.fd.get(), POLLIN, deadline)) return;
        UniqueFd conn(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        char buf[4096];
        while (request_.find("\r\n\r\n") == std::string::npos && waitReady(conn.get(), POLLIN, deadline)) {
            const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            request_.append(buf, static_cast<size_t>(n));
        }
        const std::string text = answer(request_);
        std::string_view reply = text;
        while (!reply.empty() && waitReady(conn.get(), POLLOUT, deadline)) {
            const ssize_t n = ::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            reply.remove_prefix(static_cast<size_t>(n));
        }
    }  // closing the connection ends a body that has no length

    LoopbackListener listener_;
    std::string request_;
    std::thread thread_;
};

}  // namespace orvane::testing
