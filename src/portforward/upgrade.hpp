#pragma once
#include <tl/expected.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kube/cluster_connection.hpp"
#include "spdy/transport.hpp"

// The upgrade of a connection to the API server to the SPDY stream protocol of a pod's port forward.
namespace orvane {

constexpr const char* PORT_FORWARD_PROTOCOL = "portforward.k8s.io";

// "<server>/api/v1/namespaces/<namespace>/pods/<pod>/portforward", the names escaped as path segments.
std::string portForwardUrl(const std::string& server, const std::string& namespace_, const std::string& podName);

// The request, written by hand since the connection is opened without one: hostHeader is "host[:port]",
// target the path (and query) of the URL. Carries the configuration's bearer token or basic
// credentials; a client certificate travels in the TLS handshake instead.
std::string buildUpgradeRequest(const std::string& hostHeader, const std::string& target,
                                const ClusterConnection& config);

// The status line and headers of an HTTP/1.1 answer (header names in lower case; repeated headers
// joined with ", ").
struct ResponseHead {
    int status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
};
// Parses the head up to (not including) the empty line.
tl::expected<ResponseHead, std::string> parseResponseHead(std::string_view head);

// Success when a 101 agrees to the SPDY/3.1 upgrade and to the port-forward protocol; else the text of
// the refusal (from the head and body of any other answer, the body decoded as a Status when it is one).
tl::expected<void, std::string> checkUpgradeAnswer(const ResponseHead& head, std::string_view body);

// Opens the connection (TLS, credentials and proxy from config; HTTP/1.1 only), sends the upgrade
// request for the pod and reads the answer. Gives the upgraded connection and whatever bytes
// followed the answer, or the error text.
struct UpgradedConnection {
    std::unique_ptr<spdy::Transport> transport;
    std::string initialBytes;
};
tl::expected<UpgradedConnection, std::string> upgradePortForwardConnection(const ClusterConnection& config,
                                                                           const std::string& namespace_,
                                                                           const std::string& podName);

}  // namespace orvane
