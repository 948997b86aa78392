#include "net/http_get.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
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

        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.bodyStarted)) {
            std::string cause = curlCause(rc, errorBuffer);
            if (transfer.handshakeTimedOut) cause = "TLS handshake timeout";
            return tl::unexpected(transportErrorText("Get", current, cause));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (!isFollowedRedirect(status) || location == nullptr) return status;
        std::string next = location;
        if (request >= HTTP_GET_MAX_REQUESTS) {
            return tl::unexpected(transportErrorText("Get", next, "stopped after 10 redirects"));
        }
        current = std::move(next);
    }
}

}  // namespace orvane
