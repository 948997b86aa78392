#include "portforward/upgrade.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/base64.hpp"
#include "base/go_quote.hpp"
#include "base/json_limits.hpp"
#include "base/strings.hpp"
#include "kube/kube_client.hpp"
#include "net/curl_handles.hpp"
#include "net/url_escape.hpp"

namespace orvane {

namespace {

constexpr size_t MAX_HEAD = 64 * 1024;
constexpr size_t MAX_BODY = 1 << 20;

std::string_view trim(std::string_view s) { return trimmed(s, ASCII_SPACE); }

bool hasToken(const std::string& list, std::string_view token) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        if (asciiLower(trim(std::string_view(list).substr(pos, comma - pos))) == token) return true;
        pos = comma + 1;
    }
    return false;
}

class CurlTransport : public spdy::Transport {
public:
    CurlTransport(CurlEasy handle, curl_socket_t fd) : handle_(std::move(handle)), fd_(fd) {}
    int pollFd() const override { return static_cast<int>(fd_); }
    spdy::IoResult send(const char* data, size_t len) override {
        size_t n = 0;
        CURLcode rc = curl_easy_send(handle_.get(), data, len, &n);
        if (rc == CURLE_OK) return {spdy::IoStatus::OK, n, {}};
        if (rc == CURLE_AGAIN) return {spdy::IoStatus::AGAIN, 0, {}};
        return {spdy::IoStatus::FAILED, 0, curl_easy_strerror(rc)};
    }
    spdy::IoResult recv(char* buf, size_t len) override {
        size_t n = 0;
        CURLcode rc = curl_easy_recv(handle_.get(), buf, len, &n);
        if (rc == CURLE_OK) return {n == 0 ? spdy::IoStatus::CLOSED : spdy::IoStatus::OK, n, {}};
        if (rc == CURLE_AGAIN) return {spdy::IoStatus::AGAIN, 0, {}};
        return {spdy::IoStatus::FAILED, 0, curl_easy_strerror(rc)};
    }

private:
    CurlEasy handle_;
    curl_socket_t fd_;
};

void waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Sends all of data, waiting while the connection is not ready.
tl::expected<void, std::string> sendAll(spdy::Transport& t, std::string_view data) {
    while (!data.empty()) {
        auto r = t.send(data.data(), data.size());
        if (r.status == spdy::IoStatus::AGAIN) {
            waitFor(t.pollFd(), POLLOUT);
            continue;
        }
        if (r.status != spdy::IoStatus::OK) return tl::unexpected(r.error.empty() ? "connection closed" : r.error);
        data.remove_prefix(r.bytes);
    }
    return {};
}

// Reads more bytes onto buf: false at the end of the stream; an error text on failure.
tl::expected<bool, std::string> readMore(spdy::Transport& t, std::string& buf) {
    char tmp[16384];
    for (;;) {
        auto r = t.recv(tmp, sizeof tmp);
        if (r.status == spdy::IoStatus::AGAIN) {
            waitFor(t.pollFd(), POLLIN);
            continue;
        }
        if (r.status == spdy::IoStatus::CLOSED) return false;
        if (r.status == spdy::IoStatus::FAILED) return tl::unexpected(r.error);
        buf.append(tmp, r.bytes);
        return true;
    }
}

// Reads onto buf until it holds at least size bytes or the stream ends (or fails).
void readUntil(spdy::Transport& t, std::string& buf, size_t size) {
    while (buf.size() < size) {
        auto more = readMore(t, buf);
        if (!more || !*more) return;
    }
}

// A chunked body, buf holding what was read of it already; what arrived when the stream ends early.
std::string readChunkedBody(spdy::Transport& t, std::string buf) {
    std::string body;
    size_t pos = 0;
    for (;;) {
        size_t eol;
        while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
            auto more = readMore(t, buf);
            if (!more || !*more || buf.size() > MAX_BODY) return body;
        }
        size_t size = 0;
        try {
            size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
        } catch (...) {
            return body;
        }
        if (size == 0 || body.size() + size > MAX_BODY) return body;
        readUntil(t, buf, eol + 2 + size + 2);
        if (buf.size() < eol + 2 + size + 2) return body + buf.substr(std::min(buf.size(), eol + 2));
        body += buf.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
    }
}

// The body of a refusal: by its length, chunked, or up to the end of the connection; at most MAX_BODY.
std::string readBody(spdy::Transport& t, const ResponseHead& head, std::string buf) {
    auto te = head.headers.find("transfer-encoding");
    if (te != head.headers.end() && hasToken(te->second, "chunked")) return readChunkedBody(t, std::move(buf));
    auto cl = head.headers.find("content-length");
    if (cl != head.headers.end()) {
        size_t want = 0;
        try {
            want = std::min<size_t>(std::stoul(cl->second), MAX_BODY);
        } catch (...) {
            want = 0;
        }
        readUntil(t, buf, want);
        return buf.substr(0, want);
    }
    if (head.status == 204 || head.status == 304) return {};
    readUntil(t, buf, MAX_BODY);
    return buf;
}

}  // namespace

std::string portForwardUrl(const std::string& server, const std::string& namespace_, const std::string& podName) {
    std::string base = server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + namespacedPath("pods", namespace_, podName) + "/portforward";
}

std::string buildUpgradeRequest(const std::string& hostHeader, const std::string& target,
                                const ClusterConnection& config) {
    std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n", target, hostHeader);
    if (!config.bearerToken.empty()) {
        req += "Authorization: Bearer " + config.bearerToken + "\r\n";
    } else if (!config.username.empty() || !config.password.empty()) {
        req += "Authorization: Basic " + base64Encode(config.username + ":" + config.password) + "\r\n";
    }
    req += "User-Agent: orvane\r\n";
    req += "Content-Length: 0\r\n";
    req += "Connection: Upgrade\r\n";
    req += "Upgrade: SPDY/3.1\r\n";
    req += fmt::format("X-Stream-Protocol-Version: {}\r\n\r\n", PORT_FORWARD_PROTOCOL);
    return req;
}

tl::expected<ResponseHead, std::string> parseResponseHead(std::string_view head) {
    ResponseHead r;
    size_t eol = head.find("\r\n");
    std::string_view statusLine = head.substr(0, eol);
    // "HTTP/1.1 101 Switching Protocols"
    if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine[8] != ' ')
        return tl::unexpected("malformed HTTP response " + goQuote(std::string(statusLine)));
    auto code = statusLine.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }))
        return tl::unexpected("malformed HTTP status code " + goQuote(std::string(code)));
    r.status = std::stoi(std::string(code));
    r.reason = std::string(trim(statusLine.size() > 12 ? statusLine.substr(13) : std::string_view()));
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = asciiLower(trim(line.substr(0, colon)));
        std::string value(trim(line.substr(colon + 1)));
        auto [it, inserted] = r.headers.emplace(name, value);
        if (!inserted) it->second += ", " + value;
    }
    return r;
}

tl::expected<void, std::string> checkUpgradeAnswer(const ResponseHead& head, std::string_view body) {
    auto header = [&](const char* name) -> std::string {
        auto it = head.headers.find(name);
        return it == head.headers.end() ? std::string() : it->second;
    };
    if (head.status == 101) {
        if (!hasToken(header("connection"), "upgrade") || asciiLower(header("upgrade")) != "spdy/3.1")
            return tl::unexpected<std::string>(
                "unable to upgrade connection: the server did not agree to the SPDY/3.1 upgrade");
        if (header("x-stream-protocol-version") != PORT_FORWARD_PROTOCOL)
            return tl::unexpected(
                fmt::format("unable to upgrade connection: the server did not agree to the protocol {} (it chose {})",
                            PORT_FORWARD_PROTOCOL, goQuote(header("x-stream-protocol-version"))));
        return {};
    }
    if (checkJsonDepth(body)) {
        try {
            auto j = nlohmann::json::parse(body);
            if (j.is_object() && j.contains("message") && j["message"].is_string()) {
                auto message = j["message"].get<std::string>();
                if (!message.empty()) return tl::unexpected(message);
            }
        } catch (const nlohmann::json::exception&) {
        }
    }
    auto text = trim(body);
    if (!text.empty()) return tl::unexpected(fmt::format("unable to upgrade connection: {}", text));
    return tl::unexpected(fmt::format("unable to upgrade connection: {} {}", head.status, head.reason));
}

namespace {

// A connection to the server of url, opened (through a proxy tunnel when there is one, TLS done) but with no
// request sent. Errors are in the form of a failed POST to shownUrl.
tl::expected<std::unique_ptr<CurlTransport>, std::string> openConnection(const ClusterConnection& config,
                                                                         const std::string& url,
                                                                         const std::string& shownUrl) {
    CurlEasy h = makeCurlEasy();
    if (!h) return tl::unexpected<std::string>("out of memory");
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);  // no h2 offered in ALPN
    curl_easy_setopt(h.get(), CURLOPT_HTTPPROXYTUNNEL, 1L);  // through a proxy, a tunnel: the upgrade is ours
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    if (auto applied = applyConnectionSettings(h.get(), config, url); !applied) return tl::unexpected(applied.error());
    CURLcode rc = curl_easy_perform(h.get());
    if (rc != CURLE_OK) return tl::unexpected(transportErrorText("Post", shownUrl, curlCause(rc, errbuf)));
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, nullptr);  // errbuf ends with this function

    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        return tl::unexpected(transportErrorText("Post", shownUrl, "no connection"));
    return std::make_unique<CurlTransport>(std::move(h), fd);
}

// What the hand-written request needs of url: the Host header ("host[:port]") and the target (path and
// query); an empty target when libcurl cannot parse the URL.
struct RequestTarget {
    std::string hostHeader;
    std::string target;
};

RequestTarget requestTarget(const std::string& url) {
    CurlUrl u = makeCurlUrl();
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto host = curlUrlPart(u.get(), CURLUPART_HOST);
    auto path = curlUrlPart(u.get(), CURLUPART_PATH);
    if (!host || !path) return {};
    RequestTarget r{*host, *path};
    if (auto port = curlUrlPart(u.get(), CURLUPART_PORT)) r.hostHeader += ":" + *port;
    if (auto query = curlUrlPart(u.get(), CURLUPART_QUERY)) r.target += "?" + *query;
    return r;
}

// The head of the answer and the bytes read after it.
struct ReadHead {
    ResponseHead head;
    std::string rest;
};

tl::expected<ReadHead, std::string> readResponseHead(spdy::Transport& transport) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > MAX_HEAD) return tl::unexpected<std::string>("response head too large");
        auto more = readMore(transport, buf);
        if (!more) return tl::unexpected(more.error());
        if (!*more) return tl::unexpected<std::string>("EOF");
    }
    auto head = parseResponseHead(std::string_view(buf).substr(0, end));
    if (!head) return tl::unexpected(head.error());
    return ReadHead{std::move(*head), buf.substr(end + 4)};
}

}  // namespace

tl::expected<UpgradedConnection, std::string> upgradePortForwardConnection(const ClusterConnection& config,
                                                                           const std::string& namespace_,
                                                                           const std::string& podName) {
    const std::string url = portForwardUrl(config.server, namespace_, podName);
    const std::string shownUrl = redactedUrl(url);  // error texts never carry a password
    auto transport = openConnection(config, url, shownUrl);
    if (!transport) return tl::unexpected(transport.error());
    const RequestTarget target = requestTarget(url);
    if (target.target.empty()) return tl::unexpected(transportErrorText("Post", shownUrl, "cannot parse the URL"));
    if (auto sent = sendAll(**transport, buildUpgradeRequest(target.hostHeader, target.target, config)); !sent)
        return tl::unexpected(transportErrorText("Post", shownUrl, sent.error()));

    auto answer = readResponseHead(**transport);
    if (!answer) return tl::unexpected(transportErrorText("Post", shownUrl, answer.error()));
    if (answer->head.status == 101) {
        if (auto agreed = checkUpgradeAnswer(answer->head, {}); !agreed) return tl::unexpected(agreed.error());
        return UpgradedConnection{std::move(*transport), std::move(answer->rest)};
    }
    const std::string body = readBody(**transport, answer->head, std::move(answer->rest));
    return tl::unexpected(checkUpgradeAnswer(answer->head, body).error());
}

}  // namespace orvane
