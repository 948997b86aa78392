#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/file_io.hpp"
#include "test_helpers.hpp"

using namespace orvane;

TEST(FileIo, ReadWholeFileTellsMissingFromEmpty) {
    orvane::testing::TempDir tmp;
    const std::string dir = tmp.str();
    const std::string empty = dir + "/empty", data = dir + "/data";
    std::ofstream(empty).close();
    std::ofstream(data, std::ios::binary) << std::string("a\0b\n", 4);
    EXPECT_EQ(readWholeFile(data), std::string("a\0b\n", 4));
    EXPECT_EQ(readWholeFile(empty), "");
    EXPECT_EQ(readWholeFile(data, 3), tl::unexpected(FileFailure{"read", EFBIG}));  // longer than the limit
    auto errorText = [](const std::string& path) {
        auto content = readWholeFile(path);
        return content ? std::string("read") : fileErrorText(content.error().op, path, content.error().err);
    };
    EXPECT_EQ(errorText(dir + "/missing"), "open " + dir + "/missing: No such file or directory");
    EXPECT_EQ(errorText(dir), "read " + dir + ": Is a directory");  // a folder opens but cannot be read
}
