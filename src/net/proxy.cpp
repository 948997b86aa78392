#include "net/proxy.hpp"


#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "base/sys/sockets.hpp"

namespace orvane {

namespace {

std::string firstSet(const EnvLookup& getenv, const char* upper, const char* lower) {
    auto v = getenv(upper);
    if (v && !v->empty()) return *v;
    v = getenv(lower);
    if (v && !v->empty()) return *v;
    return "";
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
    p.scheme = asciiLower(url.substr(0, colon));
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
    p.host = asciiLower(host);
    p.port = port.empty() ? (p.scheme == "https" ? "443" : "80") : std::string(port);
    return p;
}

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
    sys::IpFamily family = sys::IpFamily::IPv4;
    std::array<unsigned char, 16> bytes{};

    size_t size() const { return family == sys::IpFamily::IPv4 ? 4 : 16; }
    bool operator==(const IpAddress& o) const {
        return family == o.family && std::memcmp(bytes.data(), o.bytes.data(), size()) == 0;
    }
};

std::optional<IpAddress> parseIp(const std::string& text) {
    IpAddress ip;
    for (sys::IpFamily family : {sys::IpFamily::IPv4, sys::IpFamily::IPv6}) {
        if (sys::parseIpAddress(family, text, ip.bytes.data())) {
            ip.family = family;
            return ip;
        }
    }
    return std::nullopt;
}

bool inCidr(const std::string& host, std::string_view cidr) {
    auto slash = cidr.find('/');
    std::string net(cidr.substr(0, slash));
    int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
    auto a = parseIp(host);
    auto b = parseIp(net);
    if (!a || !b || a->family != b->family) return false;
    if (bits < 0 || static_cast<size_t>(bits) > 8 * a->size()) return false;
    for (int i = 0; i < bits; ++i) {
        int byte = i / 8, bit = 7 - i % 8;
        if (((a->bytes[byte] >> bit) & 1) != ((b->bytes[byte] >> bit) & 1)) return false;
    }
    return true;
}

// One host entry of NO_PROXY: "host", "host:port", "[v6]", "[v6]:port" or a bare IP address (an IPv6
// address has colons of its own, so no port is split off it).
struct NoProxyEntry {
    std::string host;
    std::string port;  // "" for any port
};

NoProxyEntry splitEntry(const std::string& entry) {
    NoProxyEntry e{entry, ""};
    if (!entry.empty() && entry.front() == '[') {
        auto close = entry.find(']');
        if (close != std::string::npos) {
            if (close + 1 < entry.size() && entry[close + 1] == ':') e.port = entry.substr(close + 2);
            e.host = entry.substr(1, close - 1);
        }
    } else if (!parseIp(entry)) {
        if (auto c = entry.rfind(':'); c != std::string::npos) {
            e.port = entry.substr(c + 1);
            e.host = entry.substr(0, c);
        }
    }
    return e;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool matchesEntry(const NoProxyEntry& e, const UrlParts& u) {
    if (e.host.empty()) return false;  // a port without a host names nothing
    if (!e.port.empty() && e.port != u.port) return false;
    if (auto entryIp = parseIp(e.host)) return parseIp(u.host) == entryIp;
    std::string domain = e.host.rfind("*.", 0) == 0 ? e.host.substr(1) : e.host;
    // ".example.com" matches the subdomains only; "example.com" the host itself too
    if (domain.front() == '.') return u.host.size() > domain.size() && endsWith(u.host, domain);
    return u.host == domain || (u.host.size() > domain.size() + 1 && endsWith(u.host, "." + domain));
}

// Whether NO_PROXY keeps the request direct.
bool bypassed(const std::string& noProxy, const UrlParts& u) {
    std::string_view list = noProxy;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = asciiLower(trimmed(list.substr(0, comma), BLANKS));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        const bool matched = entry.find('/') != std::string::npos ? inCidr(u.host, entry)
                                                                  : matchesEntry(splitEntry(entry), u);
        if (matched) return true;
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
