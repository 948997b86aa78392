#pragma once
#include <curl/curl.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// The connection settings of one cluster, as resolved from the kubeconfig (credential plugins already
// run). Every request of the API client, and the upgraded port-forward connection, is set up from them.
struct ClusterConnection {
    std::string server;  // "https://host:port", without a trailing slash
    std::string caData;  // PEM of the trusted CAs; empty: the system's roots
    bool insecureSkipTlsVerify = false;
    std::string tlsServerName;   // the name the server certificate must carry, when not the URL's host
    std::string proxyUrl;        // from the kubeconfig; empty: the proxy environment variables
    std::string clientCertData;  // PEM client certificate, with clientKeyData
    std::string clientKeyData;
    std::string bearerToken;
    std::string username;  // basic auth, with password
    std::string password;
};

// True when a credential holds CR, LF or NUL: sent in a header, it would end the header line (and start
// another one) or be cut short. Such a credential is refused before any request.
inline bool breaksHeaderLine(std::string_view credential) {
    return credential.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Applies TLS, credentials and proxy of config to a handle about to request url. Fails with an error text
// when the settings cannot be applied. Never puts a secret into an error text.
// The handle keeps pointers into config (the server name check), so config must outlive every transfer
// of the handle; it serves plain requests and CURLOPT_CONNECT_ONLY connections alike.
tl::expected<void, std::string> applyConnectionSettings(CURL* handle, const ClusterConnection& config,
                                                        const std::string& url);

}  // namespace orvane
