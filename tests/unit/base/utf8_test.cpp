/*
 * Checks decodeUtf8, isValidUtf8 and appendUtf8 against one another. A table of single sequences,
 * valid and invalid, is decoded from offset 0 and validated as a whole text. Each valid sequence
 * is then re-encoded and must give back the same bytes. A second test covers longer texts and
 * decoding from a position inside them.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace orvane {
namespace {

TEST(Utf8Test, DecodesValidSequencesAndRefusesEveryInvalidFormByteByByte) {
    struct Case {
        const char* title;
        std::string bytes;
        int32_t codePoint;  // -1: no valid sequence starts here
        size_t len;
    };
    const std::vector<Case> cases = {
        {"ASCII", "a", 'a', 1},
        {"NUL", std::string(1, '\0'), 0, 1},
        {"two bytes", "\xc3\xa9", 0xe9, 2},
        {"three bytes", "\xe2\x82\xac", 0x20ac, 3},
        {"four bytes", "\xf0\x9f\x98\x80", 0x1f600, 4},
        {"the last code point", "\xf4\x8f\xbf\xbf", 0x10ffff, 4},
        {"above U+10FFFF", "\xf4\x90\x80\x80", -1, 1},
        {"overlong two bytes", "\xc0\x80", -1, 1},
        {"overlong three bytes", "\xe0\x80\xaf", -1, 1},
        {"overlong four bytes", "\xf0\x80\x80\xaf", -1, 1},
        {"a surrogate", "\xed\xa0\x80", -1, 1},
        {"a lone continuation byte", "\x80", -1, 1},
        {"cut short", "\xe2\x82", -1, 1},
        {"a continuation missing in the middle",
         "\xe2"
         "a\xac",
         -1, 1},
        {"no lead byte is 0xff", "\xff", -1, 1},
    };
    for (const auto& c : cases) {
        size_t len = 0;
        // Every invalid case expects length 1, so the decoder consumes only the lead byte, even
        // when the bytes after it look like continuations.
        EXPECT_EQ(decodeUtf8(c.bytes, 0, len), c.codePoint) << c.title;
        EXPECT_EQ(len, c.len) << c.title;
        EXPECT_EQ(isValidUtf8(c.bytes), c.codePoint >= 0) << c.title;
        if (c.codePoint >= 0) {
            std::string encoded;
            // Only shortest forms are valid in the table, so this round trip also shows that
            // appendUtf8 writes the shortest form.
            appendUtf8(encoded, static_cast<uint32_t>(c.codePoint));
            EXPECT_EQ(encoded, c.bytes) << c.title;
        }
    }
}

TEST(Utf8Test, WholeTextsAndPositionsInside) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("caf\xc3\xa9 \xe2\x82\xac"));
    EXPECT_FALSE(isValidUtf8("caf\xc3"));  // cut short at the end
    EXPECT_FALSE(isValidUtf8("a\xffz"));
    size_t len = 0;
    // Decoding starts at offset 1, past the 'a', so the two bytes after it give 0xe9 with a length
    // of 2.
    EXPECT_EQ(decodeUtf8("a\xc3\xa9", 1, len), 0xe9);
    EXPECT_EQ(len, 2u);
}

}  // namespace
}  // namespace orvane
