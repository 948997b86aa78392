/*
 * Checks cleanPath's purely lexical normalization and joinPath's joining of parts.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/paths.hpp"

using namespace orvane;

TEST(Paths, CleanAndJoin) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},       {"/", "/"},       {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"},
        {"/../a", "/a"}, {"../a", "../a"}, {"a/..", "."},       {"/a/b/../../..", "/"},
    };
    // A ".." above the root is dropped, a relative path keeps its leading "..", and an emptied
    // path becomes ".".
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
    EXPECT_EQ(joinPath({"", ".config", "orvane"}), ".config/orvane");
    EXPECT_EQ(joinPath({"/home/op/", ".ipfs"}), "/home/op/.ipfs");
    // Joining only empty parts gives "" rather than ".".
    EXPECT_EQ(joinPath({"", ""}), "");
}
