#include "net/curl_handles.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/go_quote.hpp"
#include "net/url_escape.hpp"

namespace orvane {

tl::expected<std::string, CURLUcode> curlUrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &text, 0);
    const std::unique_ptr<char, decltype(&curl_free)> owned(text, &curl_free);
    if (rc != CURLUE_OK) return tl::unexpected(rc);
    return std::string(owned.get());
}

void initCurlGlobal() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy makeCurlEasy() {
    initCurlGlobal();
    return CurlEasy(curl_easy_init());
}

void appendHeader(CurlSlist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
        (void)list.release();
        list.reset(next);
    }
}

std::string curlCause(CURLcode rc, const char* errorBuffer) {
    if (errorBuffer != nullptr && errorBuffer[0] != '\0') return errorBuffer;
    return curl_easy_strerror(rc);
}

std::string transportErrorText(const std::string& method, const std::string& url, const std::string& cause) {
    // The cause may quote a proxy or a URL with its password (libcurl's "Unsupported proxy syntax in '...'").
    return fmt::format("{} {}: {}", method, goQuote(redactedUrl(url)), redactUrlCredentials(cause));
}

}  // namespace orvane
