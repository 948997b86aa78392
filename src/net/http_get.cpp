#include "net/http_get.hpp"

#include <openssl/ssl.h>

#include <idn2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/go_quote.hpp"
#include "base/line_text.hpp"
#include "base/strings.hpp"
#include "base/version.hpp"
#include "net/curl_handles.hpp"
#include "net/http_request.hpp"
#include "net/http_status.hpp"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// The scheme of a URL as a URL parser reads it: letters, digits, "+", "-", "." before the first ":",
// starting with a letter; "" when there is none. Lower-cased.
std::string urlScheme(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    }
    return asciiLower(std::string_view(url).substr(0, colon));
}

// The state of the request in flight, seen by libcurl's callbacks on this thread.
struct Transfer {
    CURL* handle = nullptr;
    bool headersDone = false;  // the final response's head is complete: the status is known
    bool sawStatusLine = false;
    std::optional<std::string> location;  // the first Location header of the response
    bool bodyStarted = false;
    bool handshakeRunning = false;
    Clock::time_point handshakeStart{};
    bool handshakeTimedOut = false;
};
thread_local Transfer* currentTransfer = nullptr;

// The status is known once the head of a final (non-1xx) response is complete: stop there, so that a
// body that is slow to come, or shorter than announced, does not decide the check. The transfer then
// ends before libcurl works out the redirect target, so the Location header is kept here.
// Gives false to stop the transfer.
bool headerLine(Transfer* t, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    constexpr std::string_view LOCATION = "location:";
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return true;
        t->headersDone = true;
        return false;
    }
    if (line.substr(0, 5) == "HTTP/") {
        t->sawStatusLine = true;
        t->location.reset();  // the status line of a new response
    } else if (!t->location && equalsIgnoringAsciiCase(line.substr(0, LOCATION.size()), LOCATION)) {
        t->location = std::string(trimmed(line.substr(LOCATION.size()), BLANKS));
    }
    return true;
}

// Spaces are escaped as a browser would; other characters are kept as they are.
constexpr unsigned int URL_FLAGS = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

bool hasNonAscii(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return true;
    }
    return false;
}

// Puts an internationalised host name of u in its ASCII form (IDNA 2008, UTS #46 mapping, as the common
// clients do). The input is taken as UTF-8 whatever the locale, so this does not depend on the
// environment. Gives the reason when the name cannot be converted.
tl::expected<void, std::string> asciiHost(CURLU* u) {
    auto host = curlUrlPart(u, CURLUPART_HOST);
    if (!host || host->starts_with('[') || !hasNonAscii(host->c_str())) return {};
    const auto* name = reinterpret_cast<const uint8_t*>(host->c_str());
    char* converted = nullptr;
    int rc = idn2_lookup_u8(name, reinterpret_cast<uint8_t**>(&converted), IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) rc = idn2_lookup_u8(name, reinterpret_cast<uint8_t**>(&converted), IDN2_TRANSITIONAL);
    const std::unique_ptr<char, decltype(&idn2_free)> ascii(converted, &idn2_free);
    if (rc != IDN2_OK) return tl::unexpected(fmt::format("invalid internationalised host name: {}", idn2_strerror(rc)));
    if (curl_url_set(u, CURLUPART_HOST, ascii.get(), 0) != CURLUE_OK)
        return tl::unexpected<std::string>("invalid internationalised host name");
    return {};
}

// The URL as it goes on the wire: spaces escaped, the host in its ASCII form. Nothing when libcurl cannot
// parse it: the request then reports libcurl's own complaint.
std::optional<std::string> wireUrl(const std::string& url) {
    CurlUrl u = makeCurlUrl();
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), URL_FLAGS) != CURLUE_OK) return std::nullopt;
    if (!asciiHost(u.get())) return std::nullopt;
    auto text = curlUrlPart(u.get(), CURLUPART_URL);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The redirect target: location resolved against base, or why it cannot be.
tl::expected<std::string, std::string> resolveLocation(const std::string& base, const std::string& location) {
    CurlUrl u = makeCurlUrl();
    if (!u) return tl::unexpected(std::string("out of memory"));
    if (location.find('\0') != std::string::npos)
        return tl::unexpected(std::string("invalid control character in URL"));
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), URL_FLAGS);
    if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), URL_FLAGS);
    if (rc != CURLUE_OK) return tl::unexpected(std::string(curl_url_strerror(rc)));
    if (auto converted = asciiHost(u.get()); !converted) return tl::unexpected(converted.error());
    auto resolved = curlUrlPart(u.get(), CURLUPART_URL);
    if (!resolved) return tl::unexpected(std::string(curl_url_strerror(resolved.error())));
    return std::move(*resolved);
}

void tlsInfoCallback(const SSL*, int where, int) {
    Transfer* t = currentTransfer;
    if (t == nullptr) return;
    if (where & SSL_CB_HANDSHAKE_START) {
        t->handshakeRunning = true;
        t->handshakeStart = Clock::now();
    }
    if (where & SSL_CB_HANDSHAKE_DONE) t->handshakeRunning = false;
}

CURLcode sslContextSetup(CURL*, void* sslctx, void*) {
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(sslctx), tlsInfoCallback);
    return CURLE_OK;
}

int progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(userdata);
    if (t->handshakeRunning &&
        Clock::now() - t->handshakeStart > std::chrono::milliseconds(HTTP_GET_TLS_HANDSHAKE_TIMEOUT_MS)) {
        t->handshakeTimedOut = true;
        return 1;
    }
    return 0;
}

// libcurl reports "Out of memory" when a request or a response head outgrows its fixed buffers: say
// which part was too large instead.
std::string tooLargeCause(CURL* h, const Transfer& t, const std::string& wire) {
    long sent = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
    if (sent == 0 && !t.sawStatusLine) {
        return fmt::format("the request is too large to send: the URL is {} bytes long", wire.size());
    }
    if (t.sawStatusLine) return "a header line of the response is longer than 100 KiB";
    return "the status line of the response is longer than 100 KiB";
}

std::string userAgent() { return version.empty() ? std::string("orvane") : fmt::format("orvane/{}", version); }

// One request of the check: the URL as it goes on the wire, no redirect followed by libcurl, the time left of
// the check, the callbacks that watch transfer, certificates and proxy (from the environment).
HttpRequest checkRequest(Transfer& transfer, const std::string& wire, long remainingMs) {
    static const std::string agent = userAgent();
    static const auto certFile = processEnv("SSL_CERT_FILE");
    static const auto certDir = processEnv("SSL_CERT_DIR");
    HttpRequest request;
    request.url = wire;
    request.userAgent = agent;
    request.connectTimeoutMs = std::min(HTTP_GET_CONNECT_TIMEOUT_MS, remainingMs);
    request.timeoutMs = remainingMs;
    request.onHeaderLine = [&transfer](std::string_view line) { return headerLine(&transfer, line); };
    request.onBody = [&transfer](std::string_view) {
        // The status is all the check needs: stop at the first body byte and close the connection.
        transfer.bodyStarted = true;
        return false;
    };
    request.configure = [&transfer](CURL* h) {
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslContextSetup);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (certFile && !certFile->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, certFile->c_str());
        if (certDir && !certDir->empty()) curl_easy_setopt(h, CURLOPT_CAPATH, certDir->c_str());
        if ((certFile && !certFile->empty()) || (certDir && !certDir->empty())) trustSystemRoots(h, false);
    };
    return request;
}

// The answer to one request: its status and its first Location header.
struct Answer {
    long status = 0;
    std::optional<std::string> location;
};

// Sends one GET for url (no redirect followed) within remainingMs; the answer, or the error text.
tl::expected<Answer, std::string> requestOnce(CURL* h, const std::string& url, long remainingMs) {
    Transfer transfer;
    transfer.handle = h;
    const std::string wire = wireUrl(url).value_or(url);
    const HttpRequest request = checkRequest(transfer, wire, remainingMs);

    currentTransfer = &transfer;
    const HttpResult result = performRequest(h, request);
    currentTransfer = nullptr;

    // A write error is how the transfer was stopped on purpose once the status was known.
    const CURLcode rc = result.code;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (transfer.headersDone || transfer.bodyStarted))) {
        std::string cause = result.cause;
        if (transfer.handshakeTimedOut) cause = "TLS handshake timeout";
        if (rc == CURLE_OUT_OF_MEMORY) cause = tooLargeCause(h, transfer, wire);
        return tl::unexpected(transportErrorText("Get", url, cause));
    }
    Answer answer;
    answer.status = result.status;
    answer.location = std::move(transfer.location);
    return answer;
}

}  // namespace

tl::expected<long, std::string> httpGetStatus(const std::string& url) {
    CurlEasy handle = makeCurlEasy();
    if (!handle) return tl::unexpected(transportErrorText("Get", url, "cannot create an HTTP client"));
    const auto started = Clock::now();

    // libcurl takes the URL as a C string: a NUL inside would have it fetch a shorter URL than the one
    // checked. Such a URL is malformed, as libcurl says of other control characters.
    if (url.find('\0') != std::string::npos) {
        return tl::unexpected(transportErrorText("Get", url, curl_easy_strerror(CURLE_URL_MALFORMAT)));
    }
    std::string current = url;
    for (int request = 1;; ++request) {
        const std::string scheme = urlScheme(current);
        if (scheme != "http" && scheme != "https") {
            return tl::unexpected(
                transportErrorText("Get", current, fmt::format("unsupported protocol scheme {}", goQuote(scheme))));
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        const long remaining = std::max<long>(1, HTTP_GET_OVERALL_TIMEOUT_MS - static_cast<long>(elapsed));
        auto answer = requestOnce(handle.get(), current, remaining);
        if (!answer) return tl::unexpected(answer.error());
        if (!isRedirectStatus(answer->status) || !answer->location || answer->location->empty()) return answer->status;

        auto resolved = resolveLocation(current, *answer->location);
        if (!resolved) {
            return tl::unexpected(
                transportErrorText("Get", current,
                                   fmt::format("failed to parse Location header {}: {}",
                                               goQuote(clippedForLine(*answer->location)), resolved.error())));
        }
        if (request >= HTTP_GET_MAX_REQUESTS) {
            return tl::unexpected(transportErrorText("Get", *resolved, "stopped after 10 redirects"));
        }
        current = std::move(*resolved);
    }
}

}  // namespace orvane
