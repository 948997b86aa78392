#include <gtest/gtest.h>

#include "net/http_get.hpp"

using namespace orvane;

TEST(HttpGet, UrlWithNulIsMalformedNotShortened) {
    // Without the check the request would go to the part before the NUL (a closed port here).
    const std::string url("http://127.0.0.1:1/ok\0rest", 26);
    auto status = httpGetStatus(url);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Get \"http://127.0.0.1:1/ok\\x00rest\": URL using bad/illegal format or missing URL");
}
