#pragma once
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/sink.hpp"
#include "kube/cluster_connection.hpp"

namespace orvane {

// The range local ports are drawn from.
constexpr int LOCAL_PORT_MIN = 20000;
constexpr int LOCAL_PORT_MAX = 29999;

// A port drawn at random, evenly, from the local range (thread-safe).
int drawLocalPort();

namespace detail {
struct PortForwardControl;
}

// A running port forward, as its starter sees it. Copies refer to the same forward. Dropping every
// copy does not end the forward: it runs until its connection ends or the process exits.
class PortForward {
public:
    explicit PortForward(std::shared_ptr<detail::PortForwardControl> control);

    // The port listening on 127.0.0.1 (and on ::1 when that could be opened too).
    int localPort() const;
    // The tool is about to end the forward itself (by deleting the pod): from now on its loss is
    // expected and no longer reported.
    void expectLoss();

private:
    std::shared_ptr<detail::PortForwardControl> control_;
};

// Forwards localhost:localPort to remotePort of the pod through the API server named by k8sConfig.
// Upgrades a connection to the pod's port-forward subresource (a WebSocket connection first, unless
// options say otherwise, and the SPDY upgrade when the server answers without agreeing to it; a fallback
// that a 101 not agreeing caused is noted on messages), opens the listeners on 127.0.0.1 and
// ::1, writes "Port forwarding started: localhost:%d -> %d" and returns the running forward; the
// relaying goes on in a background task, which writes "Port forwarding error: %s" when the forward
// fails later. If localPort is taken on 127.0.0.1 another port of the local range is drawn (a few
// tries); the start line and localPort() name the port in use. A failure before the forward listens
// (upgrade refused, protocol not agreed, no port) is given back with its text and written nowhere: the
// caller reports it.
// Where the forward writes its lines: the start line to messages, a later failure to errors.
struct PortForwardSinks {
    Sink messages;
    Sink errors;
};

// How the forward reaches the pod.
struct PortForwardOptions {
    // The SPDY session goes over a WebSocket connection first, and over the SPDY upgrade when the server
    // answers that upgrade without agreeing to it; false: the SPDY upgrade alone.
    bool webSockets = true;
};

// The environment variable that, set to "false", has the forward use the SPDY upgrade alone.
inline constexpr const char* PORT_FORWARD_WEBSOCKETS_ENV = "ORVANE_PORT_FORWARD_WEBSOCKETS";
// Whether the variable's value leaves WebSockets on (anything but "false", in any case).
bool portForwardWebSocketsFrom(const std::optional<std::string>& value);

tl::expected<PortForward, std::string> portForward(const PortForwardSinks& sinks, const ClusterConnection& k8sConfig,
                                                   const std::string& namespace_, const std::string& podName,
                                                   int localPort, int remotePort, PortForwardOptions options = {});

class PortForwardDialer;
// The same with the dialer that opens the upgraded connection.
tl::expected<PortForward, std::string> portForwardThrough(const PortForwardSinks& sinks,
                                                          std::unique_ptr<PortForwardDialer> dialer, int localPort,
                                                          int remotePort);

}  // namespace orvane
