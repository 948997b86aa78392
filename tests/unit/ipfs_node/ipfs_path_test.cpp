#include <gtest/gtest.h>

#include "ipfs_node/ipfs_path.hpp"

using namespace orvane;

TEST(IpfsPath, CleansAndChecksTheCid) {
    const std::string cid = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"/ipfs/" + cid, "/ipfs/" + cid},
        {"/ipfs/" + cid + "//a/./b/", "/ipfs/" + cid + "/a/b/"},
        {"/ipfs/" + cid + "/a/../b", "/ipfs/" + cid + "/b"},
        {"/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn/",
         "/ipfs/QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn/"},
        {"/ipfs/", R"(invalid path "/ipfs/": path does not have enough components)"},
        {"/ipfs//", R"(invalid path "/ipfs//": path does not have enough components)"},
        {"/ipfs/" + cid + "/..", R"(invalid path "/ipfs/)" + cid + R"(/..": path does not have enough components)"},
        {"/ipfs/nocid", R"(invalid path "/ipfs/nocid": invalid cid: unsupported multibase prefix "n")"},
    };
    for (const auto& c : cases) {
        auto p = parseIpfsPath(c.in);
        EXPECT_EQ(p ? *p : p.error(), c.out) << c.in;
    }
    EXPECT_TRUE(isIpfsContentPath("/ipfs/"));
    EXPECT_FALSE(isIpfsContentPath("/IPFS/x"));
    EXPECT_FALSE(isIpfsContentPath("ipfs/x"));
    EXPECT_FALSE(isIpfsContentPath("/ipfs"));
}

TEST(StagingPaths, PlacesInsideTheStagingFolder) {
    const struct {
        std::string inPath;
        std::string full;
        std::string parent;
    } cases[] = {
        {"", "/_orvane/site", "/_orvane"},
        {"///", "/_orvane/site", "/_orvane"},
        {"/docs/", "/_orvane/site/docs", "/_orvane/site"},
        {"/a/b/new", "/_orvane/site/a/b/new", "/_orvane/site/a/b"},
        // a place without the leading "/" is taken from the root as well
        {"docs", "/_orvane/site/docs", "/_orvane/site"},
        {"docs/x//", "/_orvane/site/docs/x", "/_orvane/site/docs"},
    };
    for (const auto& c : cases) {
        const std::string full = stagingRootFolder("site") + normalizeInPath(c.inPath);
        EXPECT_EQ(full, c.full) << c.inPath;
        EXPECT_EQ(parentOfInPath(full, Platform::Posix), c.parent) << c.inPath;
    }
    // on Windows a backslash after the last "/" separates too
    EXPECT_EQ(parentOfInPath("/_orvane/site/a\\b", Platform::Windows), "/_orvane/site/a");
    EXPECT_EQ(parentOfInPath("/_orvane/site/a\\b", Platform::Posix), "/_orvane/site");
}
