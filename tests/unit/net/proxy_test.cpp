#include <gtest/gtest.h>

#include <map>

#include "net/proxy.hpp"

using namespace orvane;

TEST(ProxyEnvironment, UpperCaseWinsAndEmptyCountsAsUnset) {
    std::map<std::string, std::string> vars = {{"HTTP_PROXY", "http://upper:1"},
                                               {"http_proxy", "http://lower:1"},
                                               {"HTTPS_PROXY", ""},
                                               {"https_proxy", "lower-s:2"},
                                               {"no_proxy", "x"}};
    ProxyEnvironment env = proxyEnvironmentFrom([&](const std::string& n) -> std::optional<std::string> {
        auto it = vars.find(n);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
    EXPECT_EQ(env.httpProxy, "http://upper:1");
    EXPECT_EQ(env.httpsProxy, "lower-s:2");
    EXPECT_EQ(env.noProxy, "x");
}

TEST(ProxyEnvironment, ChoosesTheProxyPerUrl) {
    struct Case {
        std::string noProxy, url, want;
    };
    const std::string hp = "http://hp:3128", sp = "http://sp:3128";
    const std::vector<Case> cases = {
        {"", "http://a.example/x", hp},
        {"", "https://a.example/x", sp},
        {"", "HTTP://a.example/", hp},
        {"*", "http://a.example/", ""},
        {"example.com", "http://example.com/", ""},
        {"example.com", "http://www.example.com/", ""},
        {"example.com", "http://notexample.com/", hp},
        {".example.com", "http://example.com/", hp},
        {".example.com", "http://www.example.com/", ""},
        {"*.example.com", "http://www.example.com/", ""},
        {" other , EXAMPLE.com ", "http://a.example.com/", ""},
        {"example.com:8080", "http://example.com:8080/", ""},
        {"example.com:8080", "http://example.com/", hp},
        {"10.0.0.0/8", "http://10.1.2.3/", ""},
        {"10.0.0.0/8", "http://11.1.2.3/", hp},
        {"127.0.0.1", "http://127.0.0.1:9000/", ""},
        {"::1", "http://[::1]:9000/", ""},
        {"[::1]:9000", "http://[::1]:9000/", ""},
        {"", "http://user:pw@a.example/", hp},
        {":80", "http://a.example/", hp},  // an entry without a host is ignored
        {"[]", "http://a.example/", hp},
        {"[]:80, a.example", "http://a.example/", ""},
    };
    for (const auto& c : cases) {
        ProxyEnvironment env{"hp:3128", sp, c.noProxy};
        EXPECT_EQ(proxyForUrl(env, c.url), c.want) << c.noProxy << " " << c.url;
    }
    EXPECT_EQ(proxyForUrl(ProxyEnvironment{"", "", ""}, "http://a/"), "");
}
