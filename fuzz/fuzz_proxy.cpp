// The proxy variables and NO_PROXY: the proxy a request to a URL goes through.
#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "net/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    FuzzedDataProvider in(data, size);
    std::map<std::string, std::string> vars;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
        if (in.ConsumeBool()) vars[name] = in.ConsumeRandomLengthString(256);
    }
    const std::string url = in.ConsumeRemainingBytesAsString();
    const ProxyEnvironment env = proxyEnvironmentFrom([&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
    const std::string proxy = proxyForUrl(env, url);
    ORVANE_FUZZ_CHECK(proxy.empty() || proxy.find("://") != std::string::npos);
    // A request that goes direct with no NO_PROXY at all also goes direct with any NO_PROXY.
    if (proxyForUrl(ProxyEnvironment{env.httpProxy, env.httpsProxy, ""}, url).empty()) ORVANE_FUZZ_CHECK(proxy.empty());
    return 0;
}
