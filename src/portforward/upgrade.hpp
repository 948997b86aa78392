#pragma once
#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kube/cluster_connection.hpp"
#include "net/http_upgrade.hpp"
#include "portforward/transport_names.hpp"

// The upgrade of a connection to the API server to the stream protocol of a pod's port forward: SPDY/3.1
// directly, or SPDY/3.1 carried in the binary messages of a WebSocket connection.
namespace orvane {

constexpr const char* PORT_FORWARD_PROTOCOL = "portforward.k8s.io";
// The WebSocket subprotocol that carries the SPDY session of the port forward.
constexpr const char* PORT_FORWARD_WEBSOCKET_PROTOCOL = "SPDY/3.1+portforward.k8s.io";

// "<server>/api/v1/namespaces/<namespace>/pods/<pod>/portforward", the names escaped as path segments.
std::string portForwardUrl(const std::string& server, const std::string& namespace_, const std::string& podName);

// The SPDY upgrade request, written by hand since the connection is opened without one: hostHeader is
// "host[:port]", target the path (and query) of the URL. Carries the configuration's bearer token or basic
// credentials; a client certificate travels in the TLS handshake instead.
std::string buildUpgradeRequest(const std::string& hostHeader, const std::string& target,
                                const ClusterConnection& config);
// The WebSocket upgrade request (a GET) with the same credentials, asking for the port-forward subprotocol.
std::string buildWebSocketUpgradeRequest(const std::string& hostHeader, const std::string& target,
                                         const ClusterConnection& config, const std::string& key);

// Success when a 101 agrees to the SPDY/3.1 upgrade and to the port-forward protocol; else the text of
// the refusal (from the head and body of any other answer, the body decoded as a Status when it is one).
tl::expected<void, std::string> checkUpgradeAnswer(const ResponseHead& head, std::string_view body);
// Success when a 101 agrees to the WebSocket upgrade (the accept value of key) and to the port-forward
// subprotocol; else the text of the refusal, as checkUpgradeAnswer words a refusal.
tl::expected<void, std::string> checkWebSocketAnswer(const ResponseHead& head, std::string_view body,
                                                     const std::string& key);

// An upgraded connection: the byte stream the SPDY session runs over, and whatever bytes followed the
// answer on it.
struct UpgradedConnection {
    std::unique_ptr<spdy::Transport> transport;
    std::string initialBytes;
};

// Why a dial failed, and so whether another protocol may be tried.
struct DialFailure {
    enum class Kind {
        NO_ANSWER,   // the server was not reached, or gave no answer (connection, TLS, proxy)
        REFUSED,     // the server answered the upgrade with a status other than 101
        NOT_AGREED,  // a 101 that does not agree to the upgrade or to the protocol
    };
    Kind kind = Kind::NO_ANSWER;
    std::string text;
};

// Opens a connection to the pod's port-forward subresource and upgrades it.
class PortForwardDialer {
public:
    virtual ~PortForwardDialer() = default;
    virtual tl::expected<UpgradedConnection, DialFailure> dial() = 0;
};

// The SPDY/3.1 upgrade (a POST), and the WebSocket upgrade carrying SPDY/3.1 (a GET). Both open the
// connection with TLS, credentials and proxy from config, HTTP/1.1 only.
std::unique_ptr<PortForwardDialer> makeSpdyDialer(const ClusterConnection& config, const std::string& namespace_,
                                                  const std::string& podName);
std::unique_ptr<PortForwardDialer> makeWebSocketDialer(const ClusterConnection& config, const std::string& namespace_,
                                                       const std::string& podName);

// Dials with primary; when the server answered without agreeing (REFUSED or NOT_AGREED), dials once more
// with secondary on a new connection and, when that works, calls onFallback with the primary's failure.
// A failure without an answer is given at once.
class FallbackDialer : public PortForwardDialer {
public:
    using Notice = std::function<void(const DialFailure&)>;
    FallbackDialer(std::unique_ptr<PortForwardDialer> primary, std::unique_ptr<PortForwardDialer> secondary,
                   Notice onFallback)
        : primary_(std::move(primary)), secondary_(std::move(secondary)), onFallback_(std::move(onFallback)) {}
    tl::expected<UpgradedConnection, DialFailure> dial() override;

private:
    std::unique_ptr<PortForwardDialer> primary_;
    std::unique_ptr<PortForwardDialer> secondary_;
    Notice onFallback_;
};

// The SPDY upgrade alone: the upgraded connection, or the error text.
tl::expected<UpgradedConnection, std::string> upgradePortForwardConnection(const ClusterConnection& config,
                                                                           const std::string& namespace_,
                                                                           const std::string& podName);

}  // namespace orvane
