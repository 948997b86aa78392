#include "net/http_get.hpp"

#include <openssl/ssl.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <fmt/format.h>

#include "net/curl_global.hpp"
#include "net/go_quote.hpp"
#include "net/proxy.hpp"
#include "settings.hpp"
#include "version.hpp"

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
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

// The state of the request in flight, seen by libcurl's callbacks on this thread.
struct Transfer {
    CURL* handle = nullptr;
    bool headersDone = false;  // the final response's head is complete: the status is known
    std::optional<std::string> location;  // the first Location header of the response
    bool bodyStarted = false;
    bool handshakeRunning = false;
    Clock::time_point handshakeStart{};
    bool handshakeTimedOut = false;
};
thread_local Transfer* currentTransfer = nullptr;

size_t discardBody(char*, size_t, size_t nmemb, void* userdata) {
    // The status is all the check needs: stop at the first body byte and close the connection.
    auto* t = static_cast<Transfer*>(userdata);
    t->bodyStarted = true;
    return nmemb == 0 ? 0 : CURL_WRITEFUNC_ERROR;
}

// The status is known once the head of a final (non-1xx) response is complete: stop there, so that a
// body that is slow to come, or shorter than announced, does not decide the check. The transfer then
// ends before libcurl works out the redirect target, so the Location header is kept here.
size_t headerLine(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const size_t len = size * nmemb;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return len;
        t->headersDone = true;
        return 0;
    }
    if (line.substr(0, 5) == "HTTP/") {
        t->location.reset();  // the status line of a new response
    } else if (!t->location && line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        line.remove_prefix(9);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        t->location = std::string(line);
    }
    return len;
}

// The redirect target: location resolved against base; nothing when it cannot be resolved.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    std::optional<std::string> out;
    CURLU* u = curl_url();
    if (u == nullptr) return out;
    const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;
    char* resolved = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), flags) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
        out = resolved;
    }
    curl_free(resolved);
    curl_url_cleanup(u);
    return out;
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

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string userAgent() {
    return version.empty() ? std::string("orvane") : fmt::format("orvane/{}", version);
}

}  // namespace

tl::expected<long, std::string> httpGetStatus(const std::string& url) {
    CurlEasy handle = makeCurlEasy();
    if (!handle) return tl::unexpected(transportErrorText("Get", url, "cannot create an HTTP client"));
    CURL* h = handle.get();
    const auto started = Clock::now();
    static const std::string agent = userAgent();
    static const auto certFile = processEnv("SSL_CERT_FILE");
    static const auto certDir = processEnv("SSL_CERT_DIR");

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
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        const long remaining = std::max<long>(1, HTTP_GET_OVERALL_TIMEOUT_MS - static_cast<long>(elapsed));

        Transfer transfer;
        transfer.handle = h;
        char errorBuffer[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(HTTP_GET_CONNECT_TIMEOUT_MS, remaining));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerLine);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslContextSetup);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (certFile && !certFile->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, certFile->c_str());
        if (certDir && !certDir->empty()) curl_easy_setopt(h, CURLOPT_CAPATH, certDir->c_str());
        applyProxyFromEnvironment(h, current);

        currentTransfer = &transfer;
        const CURLcode rc = curl_easy_perform(h);
        currentTransfer = nullptr;

        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (transfer.headersDone || transfer.bodyStarted))) {
            std::string cause = curlCause(rc, errorBuffer);
            if (transfer.handshakeTimedOut) cause = "TLS handshake timeout";
            return tl::unexpected(transportErrorText("Get", current, cause));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (!isFollowedRedirect(status) || !transfer.location || transfer.location->empty()) return status;
        auto resolved = resolveLocation(current, *transfer.location);
        if (!resolved) return status;
        std::string next = std::move(*resolved);
        if (request >= HTTP_GET_MAX_REQUESTS) {
            return tl::unexpected(transportErrorText("Get", next, "stopped after 10 redirects"));
        }
        current = std::move(next);
    }
}

}  // namespace orvane
