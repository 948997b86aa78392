#include <gtest/gtest.h>

#include <string>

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
}
