/*
 * Checks that goQuote wraps strings in double quotes, escaping quotes, backslashes, control and
 * invalid bytes, and some unprintable characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/go_quote.hpp"

using namespace orvane;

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
