#include <gtest/gtest.h>

#include <string>

#include "base/json_limits.hpp"

using namespace orvane;

TEST(JsonDepth, OnlyTheFirstValueCountsAndStringsAreSkipped) {
    struct Case {
        std::string text;
        bool tooDeep;
    };
    const Case cases[] = {
        {"[[]]", false},
        {"[[[]]]", true},
        {"  {\"a\":{\"b\":[]}}", true},
        {"{\"a\":\"[[[[[[\"}", false},   // brackets inside a string
        {"[\"\\\"[[[[[\"]", false},      // an escaped quote does not end the string
        {"[] [[[[[[]]]]]]", false},      // what follows the first value is not looked at
        {"18 [[[[[[[[]]]]]]]]", false},  // a scalar first value nests nothing
        {"\"s\" [[[[[[[[]]]]]]]]", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!checkJsonDepth(c.text, 2).has_value(), c.tooDeep) << c.text;
        auto outline = outlineFirstJsonValue(c.text, 2);
        if (c.tooDeep) {
            ASSERT_FALSE(outline) << c.text;
            EXPECT_TRUE(outline.error().tooDeep) << c.text;
        }
    }
    EXPECT_EQ(checkJsonDepth(std::string(1001, '[')).error().find("nests deeper than 1000 levels") != std::string::npos,
              true);
}
