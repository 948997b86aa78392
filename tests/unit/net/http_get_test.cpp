#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/file_io.hpp"
#include "base/go_quote.hpp"
#include "net/http_get.hpp"
#include "net/proxy.hpp"
#include "test_helpers.hpp"

using namespace orvane;
using orvane::testing::RecordingContext;

TEST(ProxyEnvironment, UpperCaseWinsAndEmptyCountsAsUnset) {
    std::map<std::string, std::string> vars = {
        {"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}, {"HTTPS_PROXY", ""},
        {"https_proxy", "lower-s:2"},     {"no_proxy", "x"}};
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

TEST(HttpGet, UrlWithNulIsMalformedNotShortened) {
    // Without the check the request would go to the part before the NUL (a closed port here).
    const std::string url("http://127.0.0.1:1/ok\0rest", 26);
    auto status = httpGetStatus(url);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Get \"http://127.0.0.1:1/ok\\x00rest\": URL using bad/illegal format or missing URL");
}

TEST(GoQuote, EscapesLikeGo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"localhost:5001", R"("localhost:5001")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"/ip4/1.2.3.4\n", R"("/ip4/1.2.3.4\n")"},
        {"\t\r\x01\x7f", R"("\t\r\x01\x7f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", R"("\xff")"},
        {"\xc2\x85", R"("\u0085")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(goQuote(in), out);
}

TEST(FileUtils, ReadersTellMissingFromEmpty) {
    const std::string dir = std::filesystem::temp_directory_path() / "orvane-file-utils";
    std::filesystem::create_directories(dir);
    const std::string empty = dir + "/empty", data = dir + "/data";
    std::ofstream(empty).close();
    std::ofstream(data, std::ios::binary) << std::string("a\0b\n", 4);
    EXPECT_EQ(readFileAsString(data), std::string("a\0b\n", 4));
    EXPECT_EQ(readFileAsString(empty), "");
    EXPECT_FALSE(readFileAsString(dir + "/missing"));
    auto errorText = [](const std::string& path) {
        auto content = readWholeFile(path);
        return content ? std::string("read") : fileErrorText(content.error().op, path, content.error().err);
    };
    EXPECT_EQ(errorText(dir + "/missing"), "open " + dir + "/missing: No such file or directory");
    EXPECT_EQ(errorText(dir), "read " + dir + ": Is a directory");  // a folder opens but cannot be read
    std::filesystem::remove_all(dir);
}
