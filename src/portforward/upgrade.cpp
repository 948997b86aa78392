/*
 * Builds and checks the HTTP upgrade that turns a connection to the API server into a port-forward
 * stream: SPDY/3.1 over a POST, or SPDY/3.1 inside a WebSocket over a GET. Both header lists start
 * from the same credential lines and add the lines of their protocol. A dialer sends its list
 * through requestUpgrade, shows any warning header, then runs its protocol's answer check and
 * sorts a failure into NO_ANSWER, REFUSED or NOT_AGREED. FallbackDialer uses that sort to decide
 * whether its second dialer is tried, and the WebSocket dialer wraps the upgraded stream before
 * returning it.
 */
#include "portforward/upgrade.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/base64.hpp"
#include "base/go_quote.hpp"
#include "base/strings.hpp"
#include "kube/kube_client.hpp"
#include "kube/objects.hpp"
#include "net/curl_handles.hpp"
#include "net/server_warnings.hpp"
#include "net/url_escape.hpp"
#include "net/websocket.hpp"

namespace orvane {

namespace {

// The credential and client header lines every upgrade request carries.
std::vector<std::string> commonHeaders(const ClusterConnection& config) {
    std::vector<std::string> lines;
    // A bearer token wins; basic credentials are sent only without one, and as soon as either
    // username or password is set, so user "a" with an empty password is sent as the encoding of
    // "a:".
    if (!config.bearerToken.empty()) {
        lines.push_back("Authorization: Bearer " + config.bearerToken);
    } else if (!config.username.empty() || !config.password.empty()) {
        lines.push_back("Authorization: Basic " + base64Encode(config.username + ":" + config.password));
    }
    // Added in every case, so the list always has at least this line.
    lines.emplace_back("User-Agent: orvane");
    return lines;
}

std::vector<std::string> spdyHeaders(const ClusterConnection& config) {
    auto lines = commonHeaders(config);
    // The POST upgrade carries no body, so its length is stated as zero.
    lines.emplace_back("Content-Length: 0");
    lines.emplace_back("Connection: Upgrade");
    lines.emplace_back("Upgrade: SPDY/3.1");
    lines.push_back(fmt::format("X-Stream-Protocol-Version: {}", PORT_FORWARD_PROTOCOL));
    return lines;
}

// The key must be the same one later given to checkWebSocketAnswer, since the server's accept
// value is compared with the one derived from it.
std::vector<std::string> webSocketHeaders(const ClusterConnection& config, const std::string& key) {
    auto lines = commonHeaders(config);
    lines.emplace_back("Connection: Upgrade");
    lines.emplace_back("Upgrade: websocket");
    lines.emplace_back("Sec-WebSocket-Version: 13");
    lines.push_back("Sec-WebSocket-Key: " + key);
    lines.push_back(fmt::format("Sec-WebSocket-Protocol: {}", PORT_FORWARD_WEBSOCKET_PROTOCOL));
    return lines;
}

// The text of an answer other than 101: the Status message of the body, the body, or the status line.
std::string refusalText(const ResponseHead& head, std::string_view body) {
    // Order of preference: a Status body with a non-empty message, then the trimmed body, then the
    // status line, e.g. "unable to upgrade connection: 403 Forbidden" when the body is only
    // whitespace.
    if (auto status = statusFromBody(body); status && !status->message.empty()) return status->message;
    auto text = trimmed(body, ASCII_SPACE);
    if (!text.empty()) return fmt::format("unable to upgrade connection: {}", text);
    return fmt::format("unable to upgrade connection: {} {}", head.status, head.reason);
}

// Success when the server chose the protocol asked for.
tl::expected<void, std::string> checkProtocol(std::string_view wanted, const std::string& chosen) {
    // An exact, case-sensitive match; the chosen value is quoted in the text so an odd or missing
    // value stays visible.
    if (chosen == wanted) return {};
    return tl::unexpected(
        fmt::format("unable to upgrade connection: the server did not agree to the protocol {} (it chose {})", wanted,
                    goQuote(chosen)));
}

}  // namespace

std::string portForwardUrl(const std::string& server, const std::string& namespace_, const std::string& podName) {
    std::string base = server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + namespacedPath("pods", namespace_, podName) + "/portforward";
}

std::string buildUpgradeRequest(const std::string& hostHeader, const std::string& target,
                                const ClusterConnection& config) {
    return formatUpgradeRequest("POST", hostHeader, target, spdyHeaders(config));
}

std::string buildWebSocketUpgradeRequest(const std::string& hostHeader, const std::string& target,
                                         const ClusterConnection& config, const std::string& key) {
    return formatUpgradeRequest("GET", hostHeader, target, webSocketHeaders(config, key));
}

// The status is checked first, so a non-101 answer always gets refusalText; Connection must hold
// the token "upgrade", while Upgrade must equal "spdy/3.1" as a whole value, ignoring case.
tl::expected<void, std::string> checkUpgradeAnswer(const ResponseHead& head, std::string_view body) {
    if (head.status != 101) return tl::unexpected(refusalText(head, body));
    if (!hasHeaderToken(head.header("connection"), "upgrade") || asciiLower(head.header("upgrade")) != "spdy/3.1")
        return tl::unexpected<std::string>(
            "unable to upgrade connection: the server did not agree to the SPDY/3.1 upgrade");
    return checkProtocol(PORT_FORWARD_PROTOCOL, head.header("x-stream-protocol-version"));
}

tl::expected<void, std::string> checkWebSocketAnswer(const ResponseHead& head, std::string_view body,
                                                     const std::string& key) {
    if (head.status != 101) return tl::unexpected(refusalText(head, body));
    if (!hasHeaderToken(head.header("connection"), "upgrade") || !hasHeaderToken(head.header("upgrade"), "websocket"))
        return tl::unexpected<std::string>(
            "unable to upgrade connection: the server did not agree to the WebSocket upgrade");
    // A plain string comparison with the value computed from the key sent, so an answer to any
    // other key fails here.
    if (head.header("sec-websocket-accept") != webSocketAccept(key))
        return tl::unexpected<std::string>(
            "unable to upgrade connection: the server's Sec-WebSocket-Accept does not answer the key");
    return checkProtocol(PORT_FORWARD_WEBSOCKET_PROTOCOL, head.header("sec-websocket-protocol"));
}

namespace {

// The request of a forward, and how its answer is checked.
struct ForwardRequest {
    // A reference: the request must not outlive the configuration it names, which holds for the
    // temporaries built inside dial.
    const ClusterConnection& config;
    std::string method;
    std::vector<std::string> headers;
    // Its error text becomes the DialFailure text; the body is passed so a refusal can be worded
    // from it.
    std::function<tl::expected<void, std::string>(const ResponseHead&, std::string_view body)> check;
};

tl::expected<UpgradeAnswer, std::string> sendForwardRequest(const ForwardRequest& forward, const std::string& url) {
    UpgradeRequest request;
    request.method = forward.method;
    request.url = url;
    request.shownUrl = redactedUrl(url);  // error texts never carry a password
    // Errors name the forward's request as the POST that the subresource takes, whichever upgrade carried
    // it, so that the forward's lines do not depend on the protocol.
    request.errorMethod = "Post";
    request.headers = forward.headers;
    // The setup callback captures a pointer to the configuration, so it is only valid while
    // forward.config lives, which covers the requestUpgrade call below.
    const ClusterConnection* config = &forward.config;
    request.setup = [config](CURL* h, const std::string& u) { return applyConnectionSettings(h, *config, u); };
    return requestUpgrade(request);
}

tl::expected<UpgradedConnection, DialFailure> dialForward(const ForwardRequest& forward, const std::string& url) {
    auto answer = sendForwardRequest(forward, url);
    if (!answer) return tl::unexpected(DialFailure{DialFailure::Kind::NO_ANSWER, answer.error()});
    // Warnings are shown before the check, so they appear even when the upgrade is refused.
    serverWarnings().showHeader(answer->head.header("warning"));
    if (auto agreed = forward.check(answer->head, answer->body); !agreed) {
        // A 101 that fails the check means the server switched without agreeing (NOT_AGREED); any
        // other status is REFUSED. Both let FallbackDialer try its secondary.
        const auto kind = answer->head.status == 101 ? DialFailure::Kind::NOT_AGREED : DialFailure::Kind::REFUSED;
        return tl::unexpected(DialFailure{kind, agreed.error()});
    }
    return UpgradedConnection{std::move(answer->stream), std::move(answer->initialBytes)};
}

class SpdyDialer : public PortForwardDialer {
public:
    SpdyDialer(const ClusterConnection& config, std::string url) : config_(config), url_(std::move(url)) {}
    tl::expected<UpgradedConnection, DialFailure> dial() override {
        // checkUpgradeAnswer is a plain function and converts to the std::function of the request.
        return dialForward({config_, "POST", spdyHeaders(config_), checkUpgradeAnswer}, url_);
    }

private:
    // A copy, so the dialer does not depend on the caller's configuration staying alive.
    ClusterConnection config_;
    std::string url_;
};

class WebSocketDialer : public PortForwardDialer {
public:
    WebSocketDialer(const ClusterConnection& config, std::string url) : config_(config), url_(std::move(url)) {}
    tl::expected<UpgradedConnection, DialFailure> dial() override {
        // A fresh key per dial; the check captures it by reference, which holds because
        // dialForward returns before key goes out of scope.
        const std::string key = webSocketKey();
        auto check = [&key](const ResponseHead& head, std::string_view body) {
            return checkWebSocketAnswer(head, body, key);
        };
        auto dialed = dialForward({config_, "GET", webSocketHeaders(config_, key), check}, url_);
        if (!dialed) return dialed;
        // The bytes that followed the answer are handed to the WebSocket stream, so the result
        // carries no initial bytes of its own.
        return UpgradedConnection{makeWebSocketStream(std::move(dialed->transport), std::move(dialed->initialBytes)),
                                  {}};
    }

private:
    ClusterConnection config_;
    std::string url_;
};

}  // namespace

std::unique_ptr<PortForwardDialer> makeSpdyDialer(const ClusterConnection& config, const std::string& namespace_,
                                                  const std::string& podName) {
    return std::make_unique<SpdyDialer>(config, portForwardUrl(config.server, namespace_, podName));
}

std::unique_ptr<PortForwardDialer> makeWebSocketDialer(const ClusterConnection& config, const std::string& namespace_,
                                                       const std::string& podName) {
    return std::make_unique<WebSocketDialer>(config, portForwardUrl(config.server, namespace_, podName));
}

tl::expected<UpgradedConnection, DialFailure> FallbackDialer::dial() {
    auto first = primary_->dial();
    // Only REFUSED and NOT_AGREED reach the secondary; success and NO_ANSWER are returned as they
    // are.
    if (first || first.error().kind == DialFailure::Kind::NO_ANSWER) return first;
    auto second = secondary_->dial();
    // The notice fires only when the secondary succeeds; if it fails, its failure is returned and
    // the primary's is dropped.
    if (second && onFallback_) onFallback_(first.error());
    return second;
}

tl::expected<UpgradedConnection, std::string> upgradePortForwardConnection(const ClusterConnection& config,
                                                                           const std::string& namespace_,
                                                                           const std::string& podName) {
    // No fallback here, and the failure's kind is discarded: only its text is returned.
    auto dialed = makeSpdyDialer(config, namespace_, podName)->dial();
    if (!dialed) return tl::unexpected(dialed.error().text);
    return std::move(*dialed);
}

}  // namespace orvane
