/*
 * Checks base64Encode and base64Decode on the padded standard alphabet, including error texts that
 * name the offending input byte and refusal of embedded newlines.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace orvane {
namespace {

TEST(Base64Test, DecodesStandardAlphabetWithPadding) {
    EXPECT_EQ(*base64Decode("aGVsbG8="), "hello");
    EXPECT_EQ(*base64Decode("aGk="), "hi");
    EXPECT_EQ(*base64Decode(""), "");
    EXPECT_EQ(base64Encode("hello\xff"), "aGVsbG//");
    // Seven characters leave an unpadded final group starting at byte 4.
    EXPECT_EQ(base64Decode("aGVsbG8").error(), "illegal base64 data at input byte 4");
    EXPECT_EQ(base64Decode("aG=sbG8=").error(), "illegal base64 data at input byte 2");
    EXPECT_FALSE(base64Decode("aGVs\nbG8="));
}

}  // namespace
}  // namespace orvane
