/*
 * Tests path handling: parseIpfsPath cleans a /ipfs/ path and validates its CID, isIpfsContentPath
 * checks the prefix, and the staging helpers map a user-given place and a key name to paths under
 * /_orvane. Each test runs a table of inputs, and a refused input is compared against its exact
 * error text. The staging tests also pass every accepted result through cleanPath to show that it
 * resolves to a path inside the key's folder.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/paths.hpp"
#include "ipfs_node/ipfs_path.hpp"

using namespace orvane;

// Cleaning drops doubled slashes and "." elements, resolves "..", and keeps a trailing slash.
// Because "/ipfs/<cid>/.." cleans back to "/ipfs", it is refused for having too few components.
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
        // On failure the error text is compared with `out`, so one table covers both outcomes.
        EXPECT_EQ(p ? *p : p.error(), c.out) << c.in;
    }
    // Only the exact lowercase "/ipfs/" prefix counts, and "/ipfs/" on its own passes here even
    // though parseIpfsPath refuses it.
    EXPECT_TRUE(isIpfsContentPath("/ipfs/"));
    EXPECT_FALSE(isIpfsContentPath("/IPFS/x"));
    EXPECT_FALSE(isIpfsContentPath("ipfs/x"));
    EXPECT_FALSE(isIpfsContentPath("/ipfs"));
}

// The place is appended to stagingRootFolder("site"), which is "/_orvane/site". An empty or
// all-slash place maps to that root, whose parent is "/_orvane", and trailing or repeated slashes
// are dropped, so "docs/x//" becomes "/docs/x".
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
        auto place = placeInTree(c.inPath);
        ASSERT_TRUE(place) << place.error();
        const std::string full = stagingRootFolder("site") + *place;
        EXPECT_EQ(full, c.full) << c.inPath;
        EXPECT_EQ(parentOfInPath(full, Platform::Posix), c.parent) << c.inPath;
    }
    // on Windows a backslash after the last "/" separates too
    EXPECT_EQ(parentOfInPath("/_orvane/site/a\\b", Platform::Windows), "/_orvane/site/a");
    // On Posix a backslash is part of a name, so the parent is cut at the last "/".
    EXPECT_EQ(parentOfInPath("/_orvane/site/a\\b", Platform::Posix), "/_orvane/site");
}

TEST(StagingPaths, PlacesWithDotElementsAreRefused) {
    // Every place the node would resolve elsewhere, up to outside the staging folder; the error names the
    // place as given.
    for (const std::string inPath : {"..", "../../victim", "/../victim", "/a/../../victim", "./x", "/a/.", "/a/./b",
                                     "a/..", "/..//", "/a//../b", ".", "/."}) {
        auto place = placeInTree(inPath);
        // The streamed message dereferences the result only when the assertion fails, that is,
        // when a place was returned.
        ASSERT_FALSE(place) << inPath << " gave " << *place;
        EXPECT_EQ(place.error(), "invalid place \"" + inPath + "\": the elements \".\" and \"..\" are not allowed");
    }
    // The error quotes the place with its newline written as the escape \n.
    EXPECT_EQ(placeInTree("a\n/..").error(), R"(invalid place "a\n/..": the elements "." and ".." are not allowed)");
    // Names that only look alike, empty elements and backslashes stay inside: accepted as they are.
    for (const std::string inPath : {"/...", "/.a/b.", "/a..b", "/a//b", "/..\\x", "/a\\..\\..", "/.hidden/"}) {
        // These contain "." or ".." only inside longer names or next to backslashes, which are not
        // separators here, so none of them climbs out of the folder.
        auto place = placeInTree(inPath);
        ASSERT_TRUE(place) << inPath;
        // rfind with start position 0 is a starts-with test on the resolved path.
        const std::string resolved = cleanPath("/_orvane/site" + *place);
        EXPECT_EQ(resolved.rfind("/_orvane/site/", 0), 0u) << inPath << " resolves to " << resolved;
    }
}

// '%' is escaped first, so the key "a%2Fb" becomes "a%252Fb" and stays apart from "a/b", which
// becomes "a%2Fb". The whole keys "." and ".." are escaped to %2E forms, "..." and non-ASCII text
// are kept as they are, and the empty key becomes "%".
TEST(StagingPaths, EveryKeyGetsAFolderOfItsOwnInsideTheStagingArea) {
    const struct {
        std::string key;
        std::string folder;
    } cases[] = {
        {"site", "site"}, {"my key.ü", "my key.ü"}, {"...", "..."},    {"../victim2", "..%2Fvictim2"},
        {"a/b", "a%2Fb"}, {"a%2Fb", "a%252Fb"},     {"a\\b", "a%5Cb"}, {"100%", "100%25"},
        {".", "%2E"},     {"..", "%2E%2E"},         {"%2E", "%252E"},  {"", "%"},
        {"/", "%2F"},
    };
    std::set<std::string> folders;
    for (const auto& c : cases) {
        EXPECT_EQ(stagingFolderName(c.key), c.folder) << c.key;
        const std::string root = stagingRootFolder(c.key);
        EXPECT_EQ(root, "/_orvane/" + c.folder);
        EXPECT_EQ(cleanPath(root), root) << c.key;  // the node resolves it to itself: no element to resolve
        folders.insert(root);
    }
    EXPECT_EQ(folders.size(), std::size(cases));  // no two keys share a folder
}
