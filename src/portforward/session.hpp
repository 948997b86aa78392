#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/sys/sockets.hpp"
#include "portforward/transport_names.hpp"

namespace orvane {

// How a forwarding session ended.
struct SessionEnd {
    bool stopped = false;  // ended on request (the wake descriptor), not by a failure
    std::string error;     // the failure's text otherwise
};

// Relays the local connections accepted on the listeners to a port of the pod over one SPDY session,
// in the port-forward protocol: per connection an error stream and a data stream sharing a request id.
// One thread runs it and owns the transport and every socket; it never waits for a window (the server
// keeps no flow control), always keeps reading the transport, and pings the server every 5 seconds.
class PortForwardSession {
public:
    // listenFds: non-blocking listening sockets, taken over.
    // initialBytes: what arrived on the transport right after the upgrade answer.
    // wakeFd: a handle not taken over (the read end of a pipe, or a socket); once it is readable the session stops.
    PortForwardSession(std::unique_ptr<spdy::Transport> transport, std::vector<sys::UniqueSocket> listenFds,
                       int remotePort, std::string initialBytes, sys::SocketHandle wakeFd);
    ~PortForwardSession();
    PortForwardSession(const PortForwardSession&) = delete;
    PortForwardSession& operator=(const PortForwardSession&) = delete;

    // Runs until the session ends: stopped, or the connection to the server failed or closed. The local
    // connections still open are reset, and the listeners closed, when the session is destroyed.
    SessionEnd run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
