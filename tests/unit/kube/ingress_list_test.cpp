/*
 * Tests IngressListScanner, which reads an ingress list reply piece by piece through feed and
 * finish and keeps only each rule's host and the continue token from the metadata. Each input is
 * fed whole and in small chunks, which shows that chunk boundaries do not change the result.
 * Malformed or wrongly shaped replies must fail with a parse position or a text that names the
 * field. Once a feed has failed the scanner stays failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kube/ingress_list.hpp"

namespace orvane {
namespace {

// Feeds text in pieces of chunk bytes (0: all at once) and gives the page or the error text.
tl::expected<IngressHostPage, std::string> scan(const std::string& text, size_t chunk = 0) {
    IngressListScanner scanner;
    // Zero means a single piece: a chunk larger than the text makes the loop run once, and an
    // empty text goes straight to finish.
    if (chunk == 0) chunk = text.size() + 1;
    for (size_t at = 0; at < text.size(); at += chunk) {
        // The first failing feed ends the scan, and its error is returned without calling finish.
        if (auto fed = scanner.feed(std::string_view(text).substr(at, chunk)); !fed) return tl::unexpected(fed.error());
    }
    return scanner.finish();
}

// A page as the API server writes it, with "host" fields and host-like texts in places the tool must not read.
const std::string LIST = R"({"kind":"IngressList","apiVersion":"networking.k8s.io/v1",
  "metadata":{"resourceVersion":"812","continue":"eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6ODEyfQ\u003d\u003d",
              "remainingItemCount":3},
  "items":[
    {"metadata":{"name":"a","namespace":"ns1","annotations":{"host":"decoy.test","x":"\ud83d\ude00 \" \\ \/"},
                 "managedFields":[{"manager":"m","fieldsV1":{"f:spec":{"f:rules":{}}}}]},
     "spec":{"defaultBackend":{"service":{"name":"web","port":{"number":80}}},
             "tls":[{"hosts":["tls.test"],"secretName":"s"}],
             "rules":[{"host":"b.example.test","http":{"paths":[{"path":"/","pathType":"Prefix",
                        "backend":{"service":{"name":"web","port":{"number":8080}}}}]}},
                      {"http":{"paths":[]}},
                      {"host":"\u00e9t\u00e9.test"},
                      {"host":null},
                      {"host":"*.wild.test","host2":"no"}]},
     "status":{"loadBalancer":{"ingress":[{"ip":"10.0.0.1","hostname":"lb.test"}]}}},
    {"metadata":{"name":"no-spec","namespace":"ns2"}},
    {"metadata":{"name":"c"},"spec":{"rules":[]}},
    {"spec":{"rules":null}},
    {"spec":{"rules":[{"host":"a.example.test"}, {"host":"a.example.test"}]}, "x":[1, -2.5e+3, true, false, null, 0]}
  ]}
)";

TEST(IngressListScannerTest, KeepsRuleHostsAndTokenWhateverTheChunks) {
    const std::vector<std::string> hosts = {
        "b.example.test", "", "\xc3\xa9t\xc3\xa9.test", "", "*.wild.test", "a.example.test", "a.example.test"};
    for (size_t chunk : {0, 1, 2, 7, 64}) {
        auto page = scan(LIST, chunk);
        ASSERT_TRUE(page) << chunk << ": " << page.error();
        EXPECT_EQ(page->hosts, hosts) << chunk;
        EXPECT_EQ(page->continueToken, "eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6ODEyfQ==") << chunk;
    }
    // A last page, with an empty or null items array and a missing or empty continue, gives no
    // hosts and an empty token.
    for (const char* last : {R"({"kind":"IngressList","metadata":{"resourceVersion":"9"},"items":[]})",
                             R"({"metadata":{"continue":""},"items":null})", "{}"}) {
        auto page = scan(last);
        ASSERT_TRUE(page) << last << ": " << page.error();
        EXPECT_TRUE(page->hosts.empty()) << last;
        EXPECT_EQ(page->continueToken, "") << last;
    }
}

TEST(IngressListScannerTest, RefusesWhatIsNoIngressList) {
    // 1001 levels is just over the depth limit.
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    // Syntax faults give a line and a column, while shape faults name the field or the kind of
    // element that is wrong.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<html>", "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
        {"", "parse error at line 1, column 0: syntax error while parsing value - unexpected end of input"},
        {R"({"items":[{"spec":{"rules":[{"host":"a.te)", "unexpected end of input"},
        {"{\n  \"items\": [}", "parse error at line 2, column 13:"},
        {"[]", "the list is not an object"},
        {"\"text\"", "the list is not an object"},
        {deep, "the JSON value nests deeper than 1000 levels"},
        {R"({"items":[1], "a": tru})", "invalid literal"},  // the whole reply is read before its shape is judged
        {"{\"a\":" + deep + "}", "the JSON value nests deeper than 1000 levels"},
        {R"({"items":{"a":1}})", "field items is not an array"},
        {R"({"items":"x"})", "field items is not an array"},
        {R"({"items":[1]})", "an ingress is not an object"},
        {R"({"items":[null]})", "an ingress is not an object"},
        {R"({"items":[{"spec":[]}]})", "field spec is not an object"},
        {R"({"items":[{"spec":{"rules":{}}}]})", "field rules is not an array"},
        {R"({"items":[{"spec":{"rules":["a.test"]}}]})", "an ingress rule is not an object"},
        {R"({"items":[{"spec":{"rules":[{"host":5}]}}]})", "field host is not a string"},
        {R"({"items":[{"spec":{"rules":[{"host":["a"]}]}}]})", "field host is not a string"},
        {R"({"metadata":{"continue":7}})", "field continue is not a string"},
        {R"({"items":[]} x)", "syntax error"},
        {R"({"items":[],})", "syntax error"},
        {R"({"a":tru})", "invalid literal"},
        {R"({"a":01})", "invalid literal"},
        {R"({"a":"\x"})", "invalid escape"},
        {R"({"a":"\ud83d"})", "lone surrogate"},
        {R"({"a":"\ude00"})", "lone surrogate"},
        {"{\"a\":\"line\nbreak\"}", "control character"},
        {"{\"items\":[{\"spec\":{\"rules\":[{\"host\":\"\xff\"}]}}]}", "invalid UTF-8"},
    };
    for (const auto& [text, expected] : cases) {
        // Each case is fed both whole and one byte at a time, and both must fail with the same
        // phrase.
        for (size_t chunk : {0, 1}) {
            auto page = scan(text, chunk);
            ASSERT_FALSE(page) << text;
            EXPECT_NE(page.error().find(expected), std::string::npos) << text << " gave: " << page.error();
        }
    }
}

// After a failure, later feeds return the first error again, and finish fails as well.
TEST(IngressListScannerTest, TakesNoBytesAfterAFailure) {
    IngressListScanner scanner;
    ASSERT_FALSE(scanner.feed("{]"));
    auto again = scanner.feed(R"({"items":[]})");
    ASSERT_FALSE(again);
    // The second feed reports the position of the first failure, not a parse of the new text.
    EXPECT_EQ(again.error(),
              "parse error at line 1, column 2: syntax error while parsing value - a member's key is due");
    EXPECT_FALSE(scanner.finish());
}

}  // namespace
}  // namespace orvane
