/*
 * Tests ipfsPublishAdd, which builds a tree in the node's files under /_orvane/site and publishes
 * that tree's root. It creates the root folder, and if ipfs.json holds a previous path it removes
 * the root and copies the old tree there. It then creates the parent, removes the target place,
 * copies the added path in and stats the root for its CID. Finally it removes the staging folder,
 * publishes the root CID and records it. successfulRun builds the full expected lines and calls,
 * and each failure case checks only a prefix of them.
 */
#include <gtest/gtest.h>

#include "commands/ipfs/fake_node.hpp"
#include "commands/ipfs/ipfs_commands.hpp"

namespace orvane {
namespace {

using testing::CID_ADDED;
using testing::CID_PREVIOUS;
using testing::CID_ROOT;
using testing::IpfsRun;
using testing::nodeKey;
using Lines = std::vector<std::string>;
using PathMap = std::map<std::string, std::string>;

// The staging folder for the key name site, which every call below refers to.
const std::string ROOT = "/_orvane/site";
const std::string ADDED = "/ipfs/" + CID_ADDED;
const std::string PREVIOUS = "/ipfs/" + CID_PREVIOUS;
const std::string NEW_ROOT = "/ipfs/" + CID_ROOT;

// The lines and the node's calls of a whole successful run for the key site (on the node already) with
// ADDED put at inPath, with or without a previously published tree.
struct Flow {
    Lines messages;
    Lines calls;
};
// With previous set, the flow has 17 messages and 10 calls, because the removal and copy of the
// old tree add 5 lines and 2 calls. Without it, the flow has 13 messages and 8 calls, and a single
// "No previously published path" line takes the place of those 5.
Flow successfulRun(const std::string& inPath, const std::string& parent, bool previous) {
    const std::string full = ROOT + inPath;
    const std::string ipns = keyPathText(nodeKey("site"));
    Flow f;
    f.messages = {"Creating root folder " + ROOT, "Created root folder " + ROOT,
                  "Getting previously published path of site"};
    f.calls = {"key/list", "files/mkdir " + ROOT};
    if (previous) {
        f.messages.insert(f.messages.end(),
                          {"Got previously published path site : " + PREVIOUS, "Removing previous root folder " + ROOT,
                           "Removed previous root folder " + ROOT, "Copying root folder " + PREVIOUS + " to " + ROOT,
                           "Copied root folder " + PREVIOUS + " to " + ROOT});
        f.calls.insert(f.calls.end(), {"files/rm " + ROOT, "files/cp " + PREVIOUS + " " + ROOT});
    } else {
        f.messages.push_back("No previously published path found for site");
    }
    f.messages.insert(f.messages.end(),
                      {"Creating parent " + parent, "Created parent " + parent,
                       "Removing previous " + full + " if present", "Putting " + ADDED + " -> " + full,
                       "Put " + ADDED + " -> " + full, "Getting root folder CID of " + ROOT,
                       "Got root folder CID " + ROOT + " : " + NEW_ROOT, "Publishing site " + ipns + " -> " + NEW_ROOT,
                       "Published site " + ipns + " -> " + NEW_ROOT});
    // The second files/rm of ROOT comes after the stat: the staging folder is removed before the
    // publish, once its CID is known.
    f.calls.insert(f.calls.end(), {"files/mkdir " + parent, "files/rm " + full, "files/cp " + ADDED + " " + full,
                                   "files/stat " + ROOT, "files/rm " + ROOT, "name/publish " + NEW_ROOT + " key=site"});
    return f;
}

// Clamping n lets a count such as 99 stand for the whole list.
Lines firstOf(const Lines& lines, size_t n) { return Lines(lines.begin(), lines.begin() + std::min(n, lines.size())); }

// Trace of "copy of the previous tree": 7 messages run through "Copying root folder", and 4 calls
// run through files/cp. The clean-up rm of ROOT comes after them. A failed mkdir of the root has
// no clean-up. Because the listed "files/rm ROOT" fails every time, the clean-up also fails and
// adds its own error line.
TEST(IpfsPublishAddTest, EachNodeStepStopsTheRunWithItsLineAndTheStagingFolderIsRemoved) {
    const std::string full = ROOT + "/blog/post";
    const std::string cleanUp = "files/rm " + ROOT;
    struct Case {
        const char* title;
        bool previous;
        std::map<std::string, std::string> failures;  // the node's calls that fail, with the text "E"
        std::string statHash;
        size_t messages;  // how many lines of the successful run are written
        Lines errors;
        size_t calls;      // how many calls of the successful run are made
        Lines afterwards;  // calls after those (the removal of the staging folder)
        // Whether ipfs.json gains site mapped to NEW_ROOT.
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"a successful run on a previous tree", true, {}, CID_ROOT, 99, {}, 99, {}, true},
        {"a successful first run", false, {}, CID_ROOT, 99, {}, 99, {}, true},
        {"root folder",
         true,
         {{"files/mkdir " + ROOT, "E"}},
         CID_ROOT,
         1,
         {"Failed to create root folder " + ROOT + ": E"},
         2,
         {},
         false},
        {"removal of the previous root folder (the clean-up fails the same)",
         true,
         {{"files/rm " + ROOT, "E"}},
         CID_ROOT,
         5,
         {"Failed to remove previous root folder " + ROOT + ": E", "Failed to remove root folder: E"},
         3,
         {cleanUp},
         false},
        {"copy of the previous tree",
         true,
         {{"files/cp " + PREVIOUS + " " + ROOT, "E"}},
         CID_ROOT,
         7,
         {"Failed to copy root folder " + PREVIOUS + " to " + ROOT + ": E"},
         4,
         {cleanUp},
         false},
        {"parent",
         true,
         {{"files/mkdir " + ROOT + "/blog", "E"}},
         CID_ROOT,
         9,
         {"Failed to create new folder: E"},
         5,
         {cleanUp},
         false},
        {"removal of the place",
         true,
         {{"files/rm " + full, "E"}},
         CID_ROOT,
         11,
         {"Failed to remove previous " + full + ": E"},
         6,
         {cleanUp},
         false},
        {"put",
         true,
         {{"files/cp " + ADDED + " " + full, "E"}},
         CID_ROOT,
         12,
         {"Failed to copy files: E"},
         7,
         {cleanUp},
         false},
        {"root CID",
         true,
         {{"files/stat " + ROOT, "E"}},
         CID_ROOT,
         14,
         {"Failed to get root folder CID: E"},
         8,
         {cleanUp},
         false},
        {"empty root CID",
         true,
         {},
         "",
         14,
         {"Failed to get root folder CID: " + ROOT + " : The Hash is empty"},
         8,
         {cleanUp},
         false},
        {"removal of the staging folder: not tried again, nothing published",
         true,
         {{"files/rm " + ROOT + " #2", "E"}},
         CID_ROOT,
         15,
         {"Failed to remove root folder: E"},
         9,
         {},
         false},
        {"publish", true, {{"name/publish " + NEW_ROOT + " key=site", "E"}}, CID_ROOT, 16, {"E"}, 10, {}, false},
    };
    for (const auto& c : cases) {
        IpfsRun run;
        run.node.keys = {nodeKey("site")};
        run.node.failures = c.failures;
        run.node.statHash = c.statHash;
        // The "other" entry must come through every case unchanged, so a run only ever touches its
        // own key.
        const PathMap before = c.previous ? PathMap{{"site", PREVIOUS}, {"other", ADDED}} : PathMap{{"other", ADDED}};
        run.save(before);
        // The call below passes "/blog/post/", and the expected flow uses "/blog/post", so the
        // trailing slash must be dropped.
        const Flow flow = successfulRun("/blog/post", ROOT + "/blog", c.previous);

        ipfsPublishAdd(run.rc.ctx, "site", "/blog/post/", ADDED, run.node);

        EXPECT_EQ(run.rc.messages, firstOf(flow.messages, c.messages)) << c.title;
        EXPECT_EQ(run.rc.errors, c.errors) << c.title;
        Lines calls = firstOf(flow.calls, c.calls);
        calls.insert(calls.end(), c.afterwards.begin(), c.afterwards.end());
        EXPECT_EQ(run.node.calls(), calls) << c.title;
        // A failure anywhere leaves ipfs.json as it was saved before the run.
        PathMap after = before;
        if (c.recorded) after["site"] = NEW_ROOT;
        EXPECT_EQ(run.saved(), after) << c.title;
    }
}

TEST(IpfsPublishAddTest, PlacesInsideTheStagingFolder) {
    struct Case {
        std::string inPath;
        std::string full;
        std::string parent;
    };
    const std::vector<Case> cases = {
        {"", ROOT, "/_orvane"},                          // the new content is the whole tree
        {"///", ROOT, "/_orvane"},                       // trailing slashes go
        {"docs", ROOT + "/docs", ROOT},                  // taken from the tree's root
        {"/a/b/new", ROOT + "/a/b/new", ROOT + "/a/b"},  // parents made as needed
    };
    for (const auto& c : cases) {
        IpfsRun run;
        run.node.keys = {nodeKey("site")};
        ipfsPublishAdd(run.rc.ctx, "site", c.inPath, ADDED, run.node);
        // Cutting the ROOT prefix off full recovers the in-path that successfulRun expects. For
        // example, ROOT + "/docs" gives "/docs", and ROOT itself gives "".
        const Flow flow = successfulRun(c.full.substr(ROOT.size()), c.parent, false);
        EXPECT_EQ(run.node.calls(), flow.calls) << c.inPath;
        EXPECT_EQ(run.rc.messages, flow.messages) << c.inPath;
        EXPECT_TRUE(run.rc.errors.empty()) << c.inPath;
    }
}

// A place containing ".." is refused before any node call. A failed key generation stops the run
// before the staging folder is made. Nothing is saved in that run, so no ipfs.json exists
// afterwards.
TEST(IpfsPublishAddTest, RefusedPlaceOrNoKeyStopsBeforeTheStagingFolder) {
    {
        IpfsRun run;
        ipfsPublishAdd(run.rc.ctx, "site", "/a/../b", ADDED, run.node);
        EXPECT_EQ(run.rc.errors, Lines{"invalid place \"/a/../b\": the elements \".\" and \"..\" are not allowed"});
        EXPECT_TRUE(run.node.calls().empty());
    }
    {
        IpfsRun run;
        run.node.failures["key/gen site"] = "E";
        ipfsPublishAdd(run.rc.ctx, "site", "/b", ADDED, run.node);
        EXPECT_EQ(run.rc.messages, Lines{"Generating key site"});
        EXPECT_EQ(run.rc.errors, Lines{"E"});
        EXPECT_EQ(run.node.calls(), (Lines{"key/list", "key/gen site"}));
        EXPECT_EQ(run.saved(), std::nullopt);
    }
}

}  // namespace
}  // namespace orvane
