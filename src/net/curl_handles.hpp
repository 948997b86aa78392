#pragma once
#include <curl/curl.h>

#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace orvane {

// Initialises libcurl once for the process (thread-safe; start-up calls it before any thread exists).
void initCurlGlobal();

struct CurlEasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// A URL parsed (or being built) by libcurl's URL API.
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A new empty URL handle; null only when libcurl is out of memory.
inline CurlUrl makeCurlUrl() { return CurlUrl(curl_url()); }

// One part of a parsed URL (CURLUPART_URL: the whole URL), or libcurl's code when it has none.
tl::expected<std::string, CURLUcode> curlUrlPart(CURLU* url, CURLUPart part);

// A new easy handle (after initCurlGlobal); never null unless libcurl is out of memory. It trusts the system's
// root certificates (see trustSystemRoots).
CurlEasy makeCurlEasy();

// Whether a handle that was given no CA of its own trusts the system's roots through the system's own
// certificate store (on Windows, where OpenSSL has no root store of its own: CURLSSLOPT_NATIVE_CA). Elsewhere
// OpenSSL's default store is the system's and this changes nothing. Call with false once a handle has its own
// CAs, so that they are the only ones it trusts.
void trustSystemRoots(CURL* h, bool trust);

// Appends a header line to a list held in a CurlSlist.
void appendHeader(CurlSlist& list, const std::string& line);

// The cause of a failed transfer: the handle's error buffer when it holds text, else curl's text for rc.
std::string curlCause(CURLcode rc, const char* errorBuffer);

// Go-style transport error text: Post "http://host/path": cause. The password of any URL in it (the request's
// own or one the cause names, a proxy's say) is shown as "xxxxx".
std::string transportErrorText(const std::string& method, const std::string& url, const std::string& cause);

}  // namespace orvane
