#include "net/curl_handles.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <mutex>

#include "base/go_quote.hpp"
#include "base/platform.hpp"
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
    std::call_once(once, [] {
        // OpenSSL's configuration file is not read on Windows: its default place there is a folder that any user
        // may be able to create, and a file in it could load a module into the tool. The first initialisation
        // decides, so this comes before libcurl's own.
        if (currentPlatform() == Platform::Windows) OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void trustSystemRoots(CURL* h, bool trust) {
    if (currentPlatform() != Platform::Windows) return;
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, trust ? static_cast<long>(CURLSSLOPT_NATIVE_CA) : 0L);
}

CurlEasy makeCurlEasy() {
    initCurlGlobal();
    CurlEasy h(curl_easy_init());
    if (h) trustSystemRoots(h.get(), true);
    return h;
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
