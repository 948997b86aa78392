/*
 * Tests ipfsKeyList, ipfsKeyGenerate, ipfsPublish and ipfsPublishSaved against the recording
 * FakeNode held by an IpfsRun. Each case sets up the fake's keys, failures or address problem and
 * runs the command once. It then compares the lines written to the recording context, split into
 * messages and errors, with the node's calls in order. The publishing tests also compare the map
 * that ipfs.json holds afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "base/file_io.hpp"
#include "commands/ipfs/fake_node.hpp"
#include "commands/ipfs/ipfs_commands.hpp"

namespace orvane {
namespace {

using testing::CID_ADDED;
using testing::FakeNode;
using testing::IpfsRun;
using testing::nodeKey;
using Lines = std::vector<std::string>;
using PathMap = std::map<std::string, std::string>;

// "Generated key ..." / a key list line for key.
std::string keyLine(const std::string& prefix, const KeyRecord& key) {
    // With an empty prefix this gives a key list line, and with "Generated key " the line written
    // after a generation: the name, then the key's ID text and path text.
    return fmt::format("{}{} {} {}", prefix, key.name, keyIdText(key), keyPathText(key));
}

// A failed listing writes only its error, with no header. A missing RPC client fails before any
// call is recorded, so its calls list stays empty.
TEST(IpfsKeyListTest, WritesTheHeaderAndOneLinePerKeyOrOnlyTheFailure) {
    struct Case {
        const char* title;
        std::function<void(FakeNode&)> setUp;
        Lines messages;
        Lines errors;
        Lines calls;
    };
    // Different fill characters give the two keys different peer IDs, so their lines cannot be
    // mistaken for each other.
    const KeyRecord self = nodeKey("self", 's');
    const KeyRecord site = nodeKey("site", 't');
    const std::vector<Case> cases = {
        {"keys in the node's order",
         [&](FakeNode& n) {
             // Site comes before self here, and the expected lines keep that order, so the listing
             // must not sort the keys.
             n.keys = {site, self};
         },
         {"Name ID Path", keyLine("", site), keyLine("", self)},
         {},
         {"key/list"}},
        {"no keys: the header alone", [](FakeNode&) {}, {"Name ID Path"}, {}, {"key/list"}},
        {"a failed listing: its text alone, no header",
         [](FakeNode& n) { n.failures["key/list"] = "failed to parse peer ID: bad"; },
         {},
         {"failed to parse peer ID: bad"},
         {"key/list"}},
        {"an address without a client: its text, nothing asked",
         [](FakeNode& n) { n.addressProblem = "/tcp/5001 is not a 'thin waist' address"; },
         {},
         {"/tcp/5001 is not a 'thin waist' address"},
         {}},
    };
    // A fresh IpfsRun for each case gives a new config folder and an empty call log, so no case
    // sees another's state.
    for (const auto& c : cases) {
        IpfsRun run;
        c.setUp(run.node);
        ipfsKeyList(run.rc.ctx, run.node);
        EXPECT_EQ(run.rc.messages, c.messages) << c.title;
        EXPECT_EQ(run.rc.errors, c.errors) << c.title;
        EXPECT_EQ(run.node.calls(), c.calls) << c.title;
    }
}

// The "Generating key" line appears only once a client exists and the name has passed the UTF-8
// check. A name holding the byte 0xff is refused before the client is even asked for, and its
// error shows that byte escaped as \xff.
TEST(IpfsKeyGenerateTest, LinesAroundTheGenerationAndTheKeyOnlyOnSuccess) {
    struct Case {
        const char* title;
        std::string name;
        std::function<void(FakeNode&)> setUp;
        bool generated;
        Lines messages;
        Lines errors;
        Lines calls;
    };
    const std::vector<Case> cases = {
        {"generated",
         "site",
         [](FakeNode&) {},
         true,
         {"Generating key site", keyLine("Generated key ", nodeKey("site", 'g'))},
         {},
         {"key/gen site"}},
        {"refused by the node",
         "site",
         [](FakeNode& n) { n.failures["key/gen site"] = "key with name 'site' already exists"; },
         false,
         {"Generating key site"},
         {"key with name 'site' already exists"},
         {"key/gen site"}},
        {"no client: nothing asked, no progress line",
         "site",
         [](FakeNode& n) { n.addressProblem = "failed to parse multiaddr \"x\": must begin with /"; },
         false,
         {},
         {"failed to parse multiaddr \"x\": must begin with /"},
         {}},
        {"a name that is not UTF-8 is refused before the node is asked",
         "bad\xff",
         [](FakeNode&) {},
         false,
         {},
         {"invalid key name \"bad\\xff\": not valid UTF-8"},
         {}},
    };
    for (const auto& c : cases) {
        IpfsRun run;
        c.setUp(run.node);
        auto key = ipfsKeyGenerate(run.rc.ctx, c.name, run.node);
        // A key comes back only on success, and it must carry the name that was asked for, not
        // just any key the node returns.
        EXPECT_EQ(key.has_value(), c.generated) << c.title;
        if (key) {
            EXPECT_EQ(key->name, c.name) << c.title;
        }
        EXPECT_EQ(run.rc.messages, c.messages) << c.title;
        EXPECT_EQ(run.rc.errors, c.errors) << c.title;
        EXPECT_EQ(run.node.calls(), c.calls) << c.title;
    }
}

// A publish of one case: the path given, how the node is set up, and everything the run is seen to do.
struct PublishCase {
    const char* title;
    std::string path;  // "<file>" and "<folder>" stand for a local file and folder made for the run
    std::function<void(FakeNode&)> setUp;
    Lines messages;
    Lines errors;
    // The node's calls must match in order, and only the placeholders are rewritten to real paths.
    Lines calls;
    std::optional<PathMap> saved;  // ipfs.json afterwards (absent: no file)
};

// The cases fix the order of the steps: key/list first, then key/gen when the key is absent, then
// an add for a local path, then name/publish. Only a successful publish writes ipfs.json. A failed
// listing is reported as an error, yet the run goes on to generate the key.
TEST(IpfsPublishTest, StepsInOrderAndEachFailureStopsWithItsLine) {
    const std::string published = "/ipfs/" + CID_ADDED;
    const KeyRecord site = nodeKey("site");
    const KeyRecord generated = nodeKey("site", 'g');
    // Site sits second, behind another key, so the command has to find it by its name rather than
    // by its position.
    auto withSite = [site](FakeNode& n) { n.keys = {nodeKey("other", 'o'), site}; };
    // These are the two lines written around a name/publish that succeeds, for the given key and
    // /ipfs/ path.
    auto publishLines = [&](const KeyRecord& key, const std::string& path) {
        return Lines{fmt::format("Publishing site {} -> {}", keyPathText(key), path),
                     fmt::format("Published site {} -> {}", keyPathText(key), path)};
    };
    auto concat = [](Lines a, const Lines& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<PublishCase> cases = {
        {"an /ipfs/ path: no add, published and remembered",
         published,
         withSite,
         publishLines(site, published),
         {},
         {"key/list", "name/publish " + published + " key=site"},
         PathMap{{"site", published}}},
        {"a key the node lacks is generated first",
         published,
         [](FakeNode&) {},
         concat({"Generating key site", keyLine("Generated key ", generated)}, publishLines(generated, published)),
         {},
         {"key/list", "key/gen site", "name/publish " + published + " key=site"},
         PathMap{{"site", published}}},
        {"a failed listing is told, and the key is then generated",
         published,
         [](FakeNode& n) { n.failures["key/list"] = "connection refused"; },
         concat({"Generating key site", keyLine("Generated key ", generated)}, publishLines(generated, published)),
         {"connection refused"},
         {"key/list", "key/gen site", "name/publish " + published + " key=site"},
         PathMap{{"site", published}}},
        {"a failed generation stops the publish",
         published,
         [](FakeNode& n) { n.failures["key/gen site"] = "no space"; },
         {"Generating key site"},
         {"no space"},
         {"key/list", "key/gen site"},
         std::nullopt},
        {"a local file is added, then its /ipfs/ path published",
         "<file>",
         withSite,
         concat({"Adding <file>", "Added <file> " + published}, publishLines(site, published)),
         {},
         {"key/list", "add file <file>", "name/publish " + published + " key=site"},
         PathMap{{"site", published}}},
        {"a local folder is added whole",
         "<folder>",
         withSite,
         concat({"Adding <folder>", "Added <folder> " + published}, publishLines(site, published)),
         {},
         {"key/list", "add folder <folder>", "name/publish " + published + " key=site"},
         PathMap{{"site", published}}},
        {"a failed add stops before the publish",
         "<folder>",
         [&](FakeNode& n) {
             // The key is found first, so the run reaches the add and stops there without
             // publishing.
             withSite(n);
             n.failures["add folder <folder>"] = "no results received";
         },
         {"Adding <folder>"},
         {"no results received"},
         {"key/list", "add folder <folder>"},
         std::nullopt},
        {"a local path that is not there",
         "<missing>",
         withSite,
         {"Adding <missing>"},
         {fileErrorText("lstat", "<missing>", ENOENT)},
         {"key/list"},
         std::nullopt},
        {"exactly /ipfs/ is no path to publish",
         "/ipfs/",
         withSite,
         {},
         {"invalid path \"/ipfs/\": path does not have enough components"},
         {"key/list"},
         std::nullopt},
        {"a failed publish keeps ipfs.json as it was",
         published,
         [](FakeNode& n) {
             // The node holds only site, so no generation comes before the failing publish.
             n.keys = {nodeKey("site")};
             // The fake matches recorded lines exactly, so the failure is listed under the full
             // path with the CID, just as the publish call will record it.
             n.failures["name/publish /ipfs/" + CID_ADDED + " key=site"] = "can't publish while offline";
         },
         {publishLines(site, published)[0]},
         {"can't publish while offline"},
         {"key/list", "name/publish " + published + " key=site"},
         std::nullopt},
        {"no RPC client: nothing else",
         published,
         [](FakeNode& n) { n.addressProblem = "bad address"; },
         {},
         {"bad address"},
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        IpfsRun run;
        c.setUp(run.node);
        // The local paths of the case, made in a folder of the run.
        testing::TempDir local("orvane-publish-src");
        const std::map<std::string, std::string> places = {{"<file>", local.str() + "/page.html"},
                                                           {"<folder>", local.str() + "/site"},
                                                           {"<missing>", local.str() + "/missing"}};
        // A regular file and a real folder exist on disk so that the command takes the "add file"
        // path for one and the "add folder" path for the other.
        std::ofstream(places.at("<file>")) << "<p>hello</p>";
        std::filesystem::create_directory(places.at("<folder>"));
        auto real = [&](std::string text) {
            for (const auto& [name, path] : places) {
                for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), path);
            }
            return text;
        };
        auto realLines = [&](const Lines& lines) {
            Lines out;
            for (const auto& l : lines) out.push_back(real(l));
            return out;
        };
        std::map<std::string, std::string> failures;
        // Failure keys are rewritten as well, because the fake looks up the exact line it records,
        // and that line holds the real path.
        for (const auto& [call, text] : run.node.failures) failures[real(call)] = text;
        run.node.failures = failures;

        ipfsPublish(run.rc.ctx, "site", real(c.path), run.node);
        EXPECT_EQ(run.rc.messages, realLines(c.messages)) << c.title;
        EXPECT_EQ(run.rc.errors, realLines(c.errors)) << c.title;
        EXPECT_EQ(run.node.calls(), realLines(c.calls)) << c.title;
        // std::nullopt here means no ipfs.json was written at all, not an empty map.
        EXPECT_EQ(run.saved(), c.saved) << c.title;
    }
}

// Three keys are published again from ipfs.json, and only the publish of b fails. These publishes
// run from several threads, so calls and messages are sorted before comparing. There is one
// key/list for each key. Key b gets a "Publishing" line but no "Published" line, and the only
// error is its own.
TEST(IpfsPublishSavedTest, EveryKeyIsPublishedAgainAndOneFailureStopsOnlyItsOwn) {
    IpfsRun run;
    const std::string a = "/ipfs/" + CID_ADDED;
    const std::string b = "/ipfs/" + testing::CID_ROOT;
    // Key c shares a's path, so two keys with the same path are each published under their own
    // key.
    run.save({{"a", a}, {"b", b}, {"c", a}});
    run.node.keys = {nodeKey("a", 'a'), nodeKey("b", 'b'), nodeKey("c", 'c')};
    run.node.failures["name/publish " + b + " key=b"] = "offline";
    ipfsPublishSaved(run.rc.ctx, run.node);

    auto calls = run.node.calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (Lines{"key/list", "key/list", "key/list", "name/publish " + a + " key=a",
                            "name/publish " + a + " key=c", "name/publish " + b + " key=b"}));
    EXPECT_EQ(run.rc.errors, Lines{"offline"});
    auto line = [](const char* verb, const KeyRecord& key, const std::string& path) {
        return fmt::format("{} {} {} -> {}", verb, key.name, keyPathText(key), path);
    };
    auto messages = run.rc.messages;
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (Lines{line("Published", run.node.keys[0], a), line("Published", run.node.keys[2], a),
                               line("Publishing", run.node.keys[0], a), line("Publishing", run.node.keys[1], b),
                               line("Publishing", run.node.keys[2], a)}));
    // The failed key b keeps its entry, so ipfs.json stays exactly as it was saved.
    EXPECT_EQ(run.saved(), (PathMap{{"a", a}, {"b", b}, {"c", a}}));
}

// Without an ipfs.json nothing reaches the node, not even key/list, and no line is written.
TEST(IpfsPublishSavedTest, NoStateFileNoPublish) {
    IpfsRun run;
    ipfsPublishSaved(run.rc.ctx, run.node);
    EXPECT_TRUE(run.node.calls().empty());
    EXPECT_TRUE(run.rc.messages.empty());
    EXPECT_TRUE(run.rc.errors.empty());
}

}  // namespace
}  // namespace orvane
