#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/curl_handles.hpp"
#include "net/url_escape.hpp"

using namespace orvane;

TEST(UrlEscape, KeepsOnlyTheUnreservedCharacters) {
    const std::string text = "a~b-c_d.e Z9/?%+\xc3\xa9";
    EXPECT_EQ(escapePathSegment(text), "a~b-c_d.e%20Z9%2F%3F%25%2B%C3%A9");
    EXPECT_EQ(escapeQueryComponent(text), "a~b-c_d.e+Z9%2F%3F%25%2B%C3%A9");
    EXPECT_EQ(escapePathSegment(std::string("\0\x7f", 2)), "%00%7F");
}

TEST(UrlEscape, RedactsOnlyThePassword) {
    EXPECT_EQ(redactedUrl("https://admin:s3cret@h:6443/p?q=a:b@c"), "https://admin:xxxxx@h:6443/p?q=a:b@c");
    EXPECT_EQ(redactedUrl("https://admin@h/p"), "https://admin@h/p");
    EXPECT_EQ(redactedUrl("https://h:6443/a@b"), "https://h:6443/a@b");
    EXPECT_EQ(redactedUrl("https://h?q=a:b@c"), "https://h?q=a:b@c");  // the query is no user part
}

TEST(UrlEscape, RedactsThePasswordOfEveryUrlInAText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // libcurl's text for a proxy it cannot use
        {"Unsupported proxy syntax in 'http://user:secret@127.0.0.1:99999'",
         "Unsupported proxy syntax in 'http://user:xxxxx@127.0.0.1:99999'"},
        // several URLs; a password holding "@", ":" or a quote is hidden whole
        {"a https://u:p@ss:w'd@h:1/x?y=u:v@w b socks5h://x:y@z",
         "a https://u:xxxxx@h:1/x?y=u:v@w b socks5h://x:xxxxx@z"},
        // a password with line breaks and an escape in it is hidden whole too
        {"in 'http://user:se\r\ncr\x1b"
         "et@proxy:3128'",
         "in 'http://user:xxxxx@proxy:3128'"},
        // nothing to hide: no password, an "@" only after the authority, no URL
        {"https://token@h/p http://h/a:b@c http://h?q=a:b@c http://h#a:b@c",
         "https://token@h/p http://h/a:b@c http://h?q=a:b@c http://h#a:b@c"},
        {"Failed to connect to 127.0.0.1 port 1: Connection refused",
         "Failed to connect to 127.0.0.1 port 1: Connection refused"},
        {"://", "://"},
        {"x://:@", "x://:xxxxx@"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(redactUrlCredentials(text), shown) << text;
}

TEST(UrlEscape, TransportErrorsNeverCarryAPassword) {
    // the request's own URL and any URL of the cause (a proxy's)
    EXPECT_EQ(transportErrorText("Get", "http://me:pw@h/p?q=a:b@c",
                                 "Unsupported proxy syntax in 'http://user:secret@127.0.0.1:99999'"),
              "Get \"http://me:xxxxx@h/p?q=a:b@c\": Unsupported proxy syntax in "
              "'http://user:xxxxx@127.0.0.1:99999'");
    EXPECT_EQ(transportErrorText("Post", "http://127.0.0.1:5001/api/v0/key/list?", "Connection refused"),
              "Post \"http://127.0.0.1:5001/api/v0/key/list?\": Connection refused");
}
