#pragma once
#include <curl/curl.h>

#include <string>

#include "base/environment.hpp"

namespace orvane {

struct ProxyEnvironment {
    std::string httpProxy;   // HTTP_PROXY, else http_proxy
    std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
    std::string noProxy;     // NO_PROXY, else no_proxy
};

ProxyEnvironment proxyEnvironmentFrom(const EnvLookup& getenv);

// The proxy a request to url goes through ("" for a direct connection): HTTPS_PROXY for https URLs,
// HTTP_PROXY for http URLs, none for a host that NO_PROXY names ("*", a host or domain, an IP address or
// CIDR range, each optionally with a port). A proxy given without a scheme is taken as http://.
std::string proxyForUrl(const ProxyEnvironment& env, const std::string& url);

// Sets the handle's proxy for url from the process environment (or none). libcurl's own look-up is
// always overridden, since it ignores the upper-case HTTP_PROXY.
void applyProxyFromEnvironment(CURL* handle, const std::string& url);

}  // namespace orvane
