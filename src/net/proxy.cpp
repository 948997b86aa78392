#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane {

namespace {

std::string firstSet(const EnvLookup& getenv, const char* upper, const char* lower) {
    auto v = getenv(upper);
    if (v && !v->empty()) return *v;
    v = getenv(lower);
    if (v && !v->empty()) return *v;
    return "";
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct UrlParts {
    std::string scheme;
    std::string host;  // without brackets, lower case
    std::string port;  // explicit or the scheme's default
};

std::optional<UrlParts> splitUrl(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) return std::nullopt;
    UrlParts p;
    p.scheme = lowerAscii(url.substr(0, colon));
    std::string_view rest = std::string_view(url).substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty() && after.front() == ':') port = after.substr(1);
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
        port = host.substr(c + 1);
        host = host.substr(0, c);
    }
    p.host = lowerAscii(host);
    p.port = port.empty() ? (p.scheme == "https" ? "443" : "80") : std::string(port);
    return p;
}

bool parseIp(const std::string& text, unsigned char out[16], int& family) {
    if (inet_pton(AF_INET, text.c_str(), out) == 1) {
        family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
        family = AF_INET6;
        return true;
    }
    return false;
}

bool inCidr(const std::string& host, std::string_view cidr) {
    auto slash = cidr.find('/');
    std::string net(cidr.substr(0, slash));
    int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
    unsigned char a[16], b[16];
    int fa = 0, fb = 0;
    if (!parseIp(host, a, fa) || !parseIp(net, b, fb) || fa != fb) return false;
    int total = fa == AF_INET ? 32 : 128;
    if (bits < 0 || bits > total) return false;
    for (int i = 0; i < bits; ++i) {
        int byte = i / 8, bit = 7 - i % 8;
        if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
}

// Whether NO_PROXY keeps the request direct.
bool bypassed(const std::string& noProxy, const UrlParts& u) {
    std::string_view list = noProxy;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = lowerAscii(trim(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.find('/') != std::string::npos) {
            if (inCidr(u.host, entry)) return true;
            continue;
        }
        std::string entryHost = entry;
        std::string entryPort;
        unsigned char tmp[16];
        int fam = 0;
        if (!entryHost.empty() && entryHost.front() == '[') {
            auto close = entryHost.find(']');
            if (close != std::string::npos) {
                if (close + 1 < entryHost.size() && entryHost[close + 1] == ':') entryPort = entryHost.substr(close + 2);
                entryHost = entryHost.substr(1, close - 1);
            }
        } else if (!parseIp(entryHost, tmp, fam)) {
            if (auto c = entryHost.rfind(':'); c != std::string::npos) {
                entryPort = entryHost.substr(c + 1);
                entryHost = entryHost.substr(0, c);
            }
        }
        if (entryHost.empty()) continue;  // a port without a host names nothing
        if (!entryPort.empty() && entryPort != u.port) continue;
        if (parseIp(entryHost, tmp, fam)) {
            unsigned char hostIp[16];
            int hostFam = 0;
            if (parseIp(u.host, hostIp, hostFam) && hostFam == fam &&
                std::memcmp(hostIp, tmp, fam == AF_INET ? 4 : 16) == 0)
                return true;
            continue;
        }
        if (entryHost.rfind("*.", 0) == 0) entryHost = entryHost.substr(1);
        if (entryHost.front() == '.') {
            // ".example.com" matches the subdomains only
            if (u.host.size() > entryHost.size() &&
                u.host.compare(u.host.size() - entryHost.size(), entryHost.size(), entryHost) == 0)
                return true;
            continue;
        }
        if (u.host == entryHost) return true;
        const std::string suffix = "." + entryHost;
        if (u.host.size() > suffix.size() &&
            u.host.compare(u.host.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

}  // namespace

ProxyEnvironment proxyEnvironmentFrom(const EnvLookup& getenv) {
    ProxyEnvironment env;
    env.httpProxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
    env.httpsProxy = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
    env.noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
    return env;
}

std::string proxyForUrl(const ProxyEnvironment& env, const std::string& url) {
    auto parts = splitUrl(url);
    if (!parts) return "";
    std::string proxy;
    if (parts->scheme == "https") {
        proxy = env.httpsProxy;
    } else if (parts->scheme == "http") {
        proxy = env.httpProxy;
    }
    if (proxy.empty()) return "";
    if (bypassed(env.noProxy, *parts)) return "";
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    return proxy;
}

void applyProxyFromEnvironment(CURL* handle, const std::string& url) {
    static const ProxyEnvironment env = proxyEnvironmentFrom(processEnv);
    const std::string proxy = proxyForUrl(env, url);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
}

}  // namespace orvane
