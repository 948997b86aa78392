#include "net/http_upgrade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/go_quote.hpp"
#include "base/strings.hpp"
#include "net/curl_handles.hpp"

namespace orvane {

namespace {

constexpr size_t MAX_HEAD = 64 * 1024;
constexpr size_t MAX_BODY = 1 << 20;

std::string_view trim(std::string_view s) { return trimmed(s, ASCII_SPACE); }

// A connection that libcurl opened with CURLOPT_CONNECT_ONLY, used through curl_easy_send and _recv.
class CurlStream : public ByteStream {
public:
    CurlStream(CurlEasy handle, curl_socket_t fd) : handle_(std::move(handle)), fd_(fd) {}
    sys::SocketHandle pollFd() const override { return static_cast<sys::SocketHandle>(fd_); }
    IoResult send(const char* data, size_t len) override {
        size_t n = 0;
        CURLcode rc = curl_easy_send(handle_.get(), data, len, &n);
        if (rc == CURLE_OK) return {IoStatus::OK, n, {}};
        if (rc == CURLE_AGAIN) return {IoStatus::AGAIN, 0, {}};
        return {IoStatus::FAILED, 0, curl_easy_strerror(rc)};
    }
    IoResult recv(char* buf, size_t len) override {
        size_t n = 0;
        CURLcode rc = curl_easy_recv(handle_.get(), buf, len, &n);
        if (rc == CURLE_OK) return {n == 0 ? IoStatus::CLOSED : IoStatus::OK, n, {}};
        if (rc == CURLE_AGAIN) return {IoStatus::AGAIN, 0, {}};
        return {IoStatus::FAILED, 0, curl_easy_strerror(rc)};
    }

private:
    CurlEasy handle_;
    curl_socket_t fd_;
};

void waitFor(sys::SocketHandle fd, short events) { sys::waitForSocket(fd, events); }

// Sends all of data, waiting while the connection is not ready.
tl::expected<void, std::string> sendAll(ByteStream& t, std::string_view data) {
    while (!data.empty()) {
        auto r = t.send(data.data(), data.size());
        if (r.status == IoStatus::AGAIN) {
            waitFor(t.pollFd(), sys::WAIT_WRITABLE);
            continue;
        }
        if (r.status != IoStatus::OK) return tl::unexpected(r.error.empty() ? "connection closed" : r.error);
        data.remove_prefix(r.bytes);
    }
    return {};
}

// Reads more bytes onto buf: false at the end of the stream; an error text on failure.
tl::expected<bool, std::string> readMore(ByteStream& t, std::string& buf) {
    char tmp[16384];
    for (;;) {
        auto r = t.recv(tmp, sizeof tmp);
        if (r.status == IoStatus::AGAIN) {
            waitFor(t.pollFd(), sys::WAIT_READABLE);
            continue;
        }
        if (r.status == IoStatus::CLOSED) return false;
        if (r.status == IoStatus::FAILED) return tl::unexpected(r.error);
        buf.append(tmp, r.bytes);
        return true;
    }
}

// Reads onto buf until it holds at least size bytes or the stream ends (or fails).
void readUntil(ByteStream& t, std::string& buf, size_t size) {
    while (buf.size() < size) {
        auto more = readMore(t, buf);
        if (!more || !*more) return;
    }
}

// A chunked body, buf holding what was read of it already; what arrived when the stream ends early.
std::string readChunkedBody(ByteStream& t, std::string buf) {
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
std::string readBody(ByteStream& t, const ResponseHead& head, std::string buf) {
    auto te = head.headers.find("transfer-encoding");
    if (te != head.headers.end() && hasHeaderToken(te->second, "chunked")) return readChunkedBody(t, std::move(buf));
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

// A connection to the server of the request's URL, opened (through a proxy tunnel when there is one, TLS
// done) but with no request sent.
tl::expected<std::unique_ptr<CurlStream>, std::string> openConnection(const UpgradeRequest& request) {
    CurlEasy h = makeCurlEasy();
    if (!h) return tl::unexpected<std::string>("out of memory");
    HttpRequest connect;
    connect.url = request.url;
    connect.connectOnly = true;  // through a proxy, a tunnel: the upgrade is ours
    connect.http11 = true;       // no h2 offered in ALPN
    connect.setup = request.setup;
    const HttpResult result = performRequest(h.get(), connect);
    if (result.setupFailure) return tl::unexpected(*result.setupFailure);
    if (result.code != CURLE_OK)
        return tl::unexpected(transportErrorText(request.errorMethod, request.shownUrl, result.cause));

    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h.get(), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        return tl::unexpected(transportErrorText(request.errorMethod, request.shownUrl, "no connection"));
    return std::make_unique<CurlStream>(std::move(h), fd);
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

tl::expected<ReadHead, std::string> readResponseHead(ByteStream& stream) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > MAX_HEAD) return tl::unexpected<std::string>("response head too large");
        auto more = readMore(stream, buf);
        if (!more) return tl::unexpected(more.error());
        if (!*more) return tl::unexpected<std::string>("EOF");
    }
    auto head = parseResponseHead(std::string_view(buf).substr(0, end));
    if (!head) return tl::unexpected(head.error());
    return ReadHead{std::move(*head), buf.substr(end + 4)};
}

}  // namespace

std::string ResponseHead::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

bool hasHeaderToken(const std::string& list, std::string_view token) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        if (asciiLower(trim(std::string_view(list).substr(pos, comma - pos))) == asciiLower(token)) return true;
        pos = comma + 1;
    }
    return false;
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

std::string formatUpgradeRequest(const std::string& method, const std::string& hostHeader, const std::string& target,
                                 const std::vector<std::string>& headers) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, hostHeader);
    for (const std::string& line : headers) text += line + "\r\n";
    return text + "\r\n";
}

tl::expected<UpgradeAnswer, std::string> requestUpgrade(const UpgradeRequest& request) {
    auto fail = [&](const std::string& cause) {
        return tl::unexpected(transportErrorText(request.errorMethod, request.shownUrl, cause));
    };
    auto stream = openConnection(request);
    if (!stream) return tl::unexpected(stream.error());
    const RequestTarget target = requestTarget(request.url);
    if (target.target.empty()) return fail("cannot parse the URL");
    const std::string text = formatUpgradeRequest(request.method, target.hostHeader, target.target, request.headers);
    if (auto sent = sendAll(**stream, text); !sent) return fail(sent.error());

    auto answer = readResponseHead(**stream);
    if (!answer) return fail(answer.error());
    UpgradeAnswer result;
    result.head = std::move(answer->head);
    if (result.head.status == 101) {
        result.stream = std::move(*stream);
        result.initialBytes = std::move(answer->rest);
    } else {
        result.body = readBody(**stream, result.head, std::move(answer->rest));
    }
    return result;
}

}  // namespace orvane
