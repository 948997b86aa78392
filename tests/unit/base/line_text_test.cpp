#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/line_text.hpp"

using namespace orvane;

TEST(LineText, ControlCharactersAreEscapedAndEverythingElseIsKept) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // what every line of the tool holds passes unchanged, the backslash and quotes included
        {"[OK] https://shop.example/a?b=1&c=<2>", "[OK] https://shop.example/a?b=1&c=<2>"},
        {R"(Get "http://h/": failed to parse Location header "a\tb")",
         R"(Get "http://h/": failed to parse Location header "a\tb")"},
        {"ключ-日本 \U0001F600 \u00a0\u00ff\u2028", "ключ-日本 \U0001F600 \u00a0\u00ff\u2028"},
        {"", ""},
        // line breaks and tabs: one item stays one line
        {"a\nb\rc\td", R"(a\nb\rc\td)"},
        {"x\r\n[OK] forged", R"(x\r\n[OK] forged)"},
        // terminal escape sequences: screen clear, title change, clipboard write (OSC 52), bell
        {"\x1b[2J\x1b]0;title\x07\x1b]52;c;aGk=\x1b\\", R"(\x1b[2J\x1b]0;title\x07\x1b]52;c;aGk=\x1b\)"},
        {std::string("nul\0end", 7), R"(nul\x00end)"},
        {"\x01\x1f\x7f", R"(\x01\x1f\x7f)"},
        // C1 controls as characters (U+009B is a one-character CSI on some terminals)
        {"\u0080\u009b[2J\u009f", R"(\u0080\u009b[2J\u009f)"},
        // bytes that are not valid UTF-8, a lone C1 byte among them
        {"\x9b[2J \xff\xfe \xc3 \xed\xa0\x80", R"(\x9b[2J \xff\xfe \xc3 \xed\xa0\x80)"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(escapeControlCharacters(text), shown) << text;
}

TEST(LineText, LongValuesAreClippedToAPrefixWithinACharacter) {
    EXPECT_EQ(clippedForLine("short", 5), "short");
    EXPECT_EQ(clippedForLine("longer", 5), "longe...");
    EXPECT_EQ(clippedForLine("ab\u00e9", 3), "ab...");  // the two-byte character does not fit whole
    EXPECT_EQ(clippedForLine("a\xff\xfe"
                             "bc",
                             3),
              "a\xff\xfe...");  // an invalid byte counts as one
    const std::string huge(10 << 20, 'x');
    EXPECT_EQ(clippedForLine(huge), std::string(ECHOED_PREFIX_BYTES, 'x') + "...");
}
