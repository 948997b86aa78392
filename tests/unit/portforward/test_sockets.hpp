#pragma once
// Sockets for the port-forward tests. Each wait ends by a deadline, so a fault fails a test instead of
// hanging it; once the test has failed, the waits are short, so that it is not slow as well.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string_view>
#include <string>
#include <functional>
#include <stdexcept>
#include <vector>

#include "base/sys/sockets.hpp"
#include "net/byte_stream.hpp"
#include "test_helpers.hpp"

namespace orvane::testing {

// One end of a socket pair as the byte stream of an upgraded connection (in place of the TLS connection to the
// server), never blocking.
class SocketStream : public ByteStream {
public:
    explicit SocketStream(sys::UniqueSocket socket) : socket_(std::move(socket)) {}
    sys::SocketHandle pollFd() const override { return socket_.get(); }
    IoResult send(const char* data, size_t len) override { return result(sys::sendSome(socket_.get(), data, len)); }
    IoResult recv(char* buf, size_t len) override { return result(sys::receiveSome(socket_.get(), buf, len)); }

private:
    static IoResult result(const tl::expected<size_t, sys::SocketFailure>& n) {
        if (n && *n > 0) return {IoStatus::OK, *n, {}};
        if (n) return {IoStatus::CLOSED, 0, {}};
        if (n.error() != sys::SocketFailure::Failed) return {IoStatus::AGAIN, 0, {}};
        return {IoStatus::FAILED, 0, "the connection failed"};
    }
    sys::UniqueSocket socket_;
};

using Clock = std::chrono::steady_clock;

inline constexpr auto WAIT_LIMIT = std::chrono::seconds(20);
inline constexpr auto WAIT_LIMIT_AFTER_FAILURE = std::chrono::seconds(1);

inline Clock::time_point deadlineFromNow() {
    return Clock::now() + (::testing::Test::HasFailure() ? WAIT_LIMIT_AFTER_FAILURE : WAIT_LIMIT);
}

// Waits until socket is ready for events (sys::WAIT_READABLE, sys::WAIT_WRITABLE); false when the deadline
// has passed.
inline bool waitReady(sys::SocketHandle socket, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        std::vector<sys::PollEntry> one{sys::PollEntry{socket, events, 0}};
        const auto n = sys::pollSockets(one, static_cast<int>(left));
        if (n && *n > 0) return true;
        if (!n && n.error() != EINTR) return false;
    }
}

// A non-blocking socket listening on 127.0.0.1 at a port the system chose.
struct LoopbackListener {
    sys::UniqueSocket fd;
    int port = 0;
};
inline LoopbackListener listenOnLoopback() {
    sys::startSockets();
    auto listener = sys::listenOnLoopback(sys::IpFamily::IPv4, 0);
    if (!listener) throw std::runtime_error("cannot listen on 127.0.0.1");
    LoopbackListener l{std::move(*listener), 0};
    l.port = localPort(l.fd.get());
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
        if (!waitReady(listener_.fd.get(), sys::WAIT_READABLE, deadline)) return;
        auto accepted = sys::acceptConnection(listener_.fd.get());
        if (!accepted) return;
        sys::UniqueSocket conn = std::move(*accepted);
        char buf[4096];
        while (request_.find("\r\n\r\n") == std::string::npos && waitReady(conn.get(), sys::WAIT_READABLE, deadline)) {
            const auto n = sys::receiveSome(conn.get(), buf, sizeof buf);
            if (!n && n.error() != sys::SocketFailure::Failed) continue;
            if (!n || *n == 0) return;
            request_.append(buf, *n);
        }
        const std::string text = answer(request_);
        std::string_view reply = text;
        while (!reply.empty() && waitReady(conn.get(), sys::WAIT_WRITABLE, deadline)) {
            const auto n = sys::sendSome(conn.get(), reply.data(), reply.size());
            if (!n && n.error() != sys::SocketFailure::Failed) continue;
            if (!n || *n == 0) return;
            reply.remove_prefix(*n);
        }
    }  // closing the connection ends a body that has no length

    LoopbackListener listener_;
    std::string request_;
    std::thread thread_;
};

}  // namespace orvane::testing
