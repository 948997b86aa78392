#pragma once
#include <string>

#include <tl/expected.hpp>

namespace orvane {

// Limits of one URL check.
inline constexpr long HTTP_GET_CONNECT_TIMEOUT_MS = 30000;
inline constexpr long HTTP_GET_TLS_HANDSHAKE_TIMEOUT_MS = 10000;
inline constexpr long HTTP_GET_OVERALL_TIMEOUT_MS = 60000;
inline constexpr int HTTP_GET_MAX_REQUESTS = 10;  // the first request and nine redirects

// Sends one GET for url, following redirects (http and https only, at most ten requests in a row) and
// gives the final status code without reading the body, or the client's error text
// (`Get "<url>": <cause>`). Certificates are verified against the system's roots, or SSL_CERT_FILE and
// SSL_CERT_DIR when set; proxies come from the environment; no cookies are kept.
tl::expected<long, std::string> httpGetStatus(const std::string& url);

}  // namespace orvane
