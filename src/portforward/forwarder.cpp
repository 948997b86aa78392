#include "portforward/forwarder.hpp"

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "portforward/upgrade.hpp"
#include "portforward/session.hpp"
#include "base/strings.hpp"
#include "base/sys/sockets.hpp"

namespace orvane {

namespace detail {

struct PortForwardControl {
    int localPort = 0;
    std::optional<sys::WakeUp> wake;  // the session ends once it is woken
    std::mutex reportMutex;           // held while the loss is reported, so expectLoss() orders against it
    bool lossExpected = false;
    std::shared_future<bool> finished;  // true when the forward ended with a failure
    std::mutex joinMutex;
    std::thread task;  // joined by stop() and wait(); else it runs on, detached, until the process ends

    // Waits until the task's thread is gone (its thread-local state released too).
    void join() {
        std::lock_guard lock(joinMutex);
        if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
    }

    ~PortForwardControl() {
        // The last owner may be the task itself, when nobody kept the forward: let its thread run out.
        if (task.joinable()) task.detach();
    }
};

}  // namespace detail

int drawLocalPort() {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard lock(m);
    return std::uniform_int_distribution<int>(LOCAL_PORT_MIN, LOCAL_PORT_MAX)(gen);
}

namespace {

constexpr int PORT_TRIES = 5;

struct Listeners {
    int port = 0;
    std::vector<sys::UniqueSocket> fds;
};

// The forward needs 127.0.0.1: when port is taken there, other ports are drawn. ::1 is best effort.
tl::expected<Listeners, std::string> openListeners(int port) {
    int err = 0;
    for (int attempt = 0; attempt < PORT_TRIES; attempt++) {
        if (attempt > 0) port = drawLocalPort();
        auto v4 = sys::listenOnLoopback(sys::IpFamily::IPv4, port);
        if (!v4) {
            err = v4.error();
            continue;
        }
        Listeners l{port, {}};
        l.fds.push_back(std::move(*v4));
        if (auto v6 = sys::listenOnLoopback(sys::IpFamily::IPv6, port)) l.fds.push_back(std::move(*v6));
        return l;
    }
    return tl::unexpected(fmt::format("unable to listen on 127.0.0.1 (tried {} ports, the last {}): {}", PORT_TRIES,
                                      port, sys::socketErrorText(err)));
}

}  // namespace

PortForward::PortForward(std::shared_ptr<detail::PortForwardControl> control) : control_(std::move(control)) {}

int PortForward::localPort() const { return control_->localPort; }

void PortForward::expectLoss() {
    std::lock_guard lock(control_->reportMutex);
    control_->lossExpected = true;
}

void PortForward::stop() {
    expectLoss();
    control_->wake->wake();
    control_->finished.wait();
    control_->join();
}

bool PortForward::wait() {
    bool failed = control_->finished.get();
    control_->join();
    return failed;
}

bool portForwardWebSocketsFrom(const std::optional<std::string>& value) {
    return !value || asciiLower(*value) != "false";
}

tl::expected<PortForward, std::string> portForward(const PortForwardSinks& sinks, const ClusterConnection& k8sConfig,
                                                   const std::string& namespace_, const std::string& podName,
                                                   int localPort, int remotePort, PortForwardOptions options) {
    std::unique_ptr<PortForwardDialer> dialer = makeSpdyDialer(k8sConfig, namespace_, podName);
    if (options.webSockets) {
        // A server that refuses the WebSocket upgrade outright (an older server, the tunnel switched off, no
        // right to get the subresource) is the ordinary case, and the fallback goes unmentioned; a 101 that
        // does not agree points at something in the path, and the fallback is noted.
        auto notice = [messages = sinks.messages](const DialFailure& failure) {
            if (failure.kind == DialFailure::Kind::NOT_AGREED)
                messages(fmt::format("Port forwarding falls back to SPDY: {}", failure.text));
        };
        dialer = std::make_unique<FallbackDialer>(makeWebSocketDialer(k8sConfig, namespace_, podName),
                                                  std::move(dialer), notice);
    }
    return portForwardThrough(sinks, std::move(dialer), localPort, remotePort);
}

tl::expected<PortForward, std::string> portForwardThrough(const PortForwardSinks& sinks,
                                                          std::unique_ptr<PortForwardDialer> dialer, int localPort,
                                                          int remotePort) {
    if (localPort < 1 || localPort > 65535 || remotePort < 1 || remotePort > 65535)
        return tl::unexpected(fmt::format("invalid port mapping {}:{}", localPort, remotePort));
    auto control = std::make_shared<detail::PortForwardControl>();
    auto wake = sys::WakeUp::make();
    if (!wake) return tl::unexpected(fmt::format("cannot start the forward: {}", sys::socketErrorText(wake.error())));
    control->wake.emplace(std::move(*wake));

    std::promise<tl::expected<int, std::string>> readyPromise;
    auto ready = readyPromise.get_future();
    std::promise<bool> finishedPromise;
    control->finished = finishedPromise.get_future().share();

    // The task owns the connection and every socket; it reaches the tool only through the error sink (and,
    // before it is ready, through the dialer's note of a fallback).
    control->task = std::thread([control, errors = sinks.errors, dialer = std::move(dialer), localPort, remotePort,
                                 readyPromise = std::move(readyPromise),
                                 finishedPromise = std::move(finishedPromise)]() mutable {
        // A write to a closed connection must give an error here, not end the process.
        sys::keepBrokenPipesFromEndingThread();

        auto upgraded = dialer->dial();
        dialer.reset();
        if (!upgraded) {
            readyPromise.set_value(tl::unexpected(upgraded.error().text));
            finishedPromise.set_value(true);
            return;
        }
        auto listeners = openListeners(localPort);
        if (!listeners) {
            readyPromise.set_value(tl::unexpected(listeners.error()));
            finishedPromise.set_value(true);
            return;
        }
        control->localPort = listeners->port;
        SessionEnd end;
        {
            PortForwardSession session(std::move(upgraded->transport), std::move(listeners->fds), remotePort,
                                       std::move(upgraded->initialBytes), control->wake->waitHandle());
            readyPromise.set_value(listeners->port);
            end = session.run();
            // The loss is told while the local connections are still open: a program relaying through them
            // (rsync's ssh) sees its connection end only after the line is written, so the tool cannot reach
            // its own last line and end the process before this one.
            std::lock_guard lock(control->reportMutex);
            if (!end.stopped && !control->lossExpected) errors(fmt::format("Port forwarding error: {}", end.error));
        }  // every socket is closed before a waiter learns the end
        finishedPromise.set_value(!end.stopped);
    });

    auto result = ready.get();
    if (!result) {
        control->join();  // the task ends right after a failure before ready
        return tl::unexpected(result.error());
    }
    sinks.messages(fmt::format("Port forwarding started: localhost:{} -> {}", *result, remotePort));
    return PortForward(control);
}

}  // namespace orvane
