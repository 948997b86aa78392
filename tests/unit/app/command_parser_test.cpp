#include <gtest/gtest.h>

#include "app/command_parser.hpp"
#include "test_helpers.hpp"

using namespace orvane;
using orvane::testing::RecordingContext;

namespace {

// Every command records itself with its operands as one text.
CommandTable recordingTable(std::vector<std::string>& calls, std::string_view version) {
    auto join = [](std::string name, std::initializer_list<std::string> args) {
        for (const auto& a : args) name += "|" + a;
        return name;
    };
    auto list = [](std::string name, const std::vector<std::string>& v) {
        for (const auto& a : v) name += "|" + a;
        return name;
    };
    CommandTable t;
    t.ipfsKeyList = [&](ProcessCommandContext&) { calls.push_back("ipfsKeyList"); };
    t.ipfsKeyGenerate = [&, join](ProcessCommandContext&, const std::string& n) {
        calls.push_back(join("ipfsKeyGenerate", {n}));
    };
    t.ipfsPublishSaved = [&](ProcessCommandContext&) { calls.push_back("ipfsPublishSaved"); };
    t.ipfsPublish = [&, join](ProcessCommandContext&, const std::string& k, const std::string& p) {
        calls.push_back(join("ipfsPublish", {k, p}));
    };
    t.ipfsPublishAdd = [&, join](ProcessCommandContext&, const std::string& k, const std::string& i,
                                 const std::string& p) {
        calls.push_back(join("ipfsPublishAdd", {k, i, p}));
    };
    t.findK8sURLsPrint = [&](ProcessCommandContext&) { calls.push_back("findK8sURLsPrint"); };
    t.checkK8sURLs = [&](ProcessCommandContext&) { calls.push_back("checkK8sURLs"); };
    t.rsyncPVC = [&, join](ProcessCommandContext&, const std::string& a, const std::string& b, const std::string& c,
                           const std::string& d) {
        calls.push_back(join("rsyncPVC", {a, b, c, d}));
    };
    t.checkSavedURL = [&](ProcessCommandContext&) { calls.push_back("checkSavedURL"); };
    t.checkURL = [&, join](ProcessCommandContext&, const std::string& u) { calls.push_back(join("checkURL", {u})); };
    t.addK8sURLs = [&](ProcessCommandContext&) { calls.push_back("addK8sURLs"); };
    t.addURL = [&, list](ProcessCommandContext&, const std::vector<std::string>& u) {
        calls.push_back(list("addURL", u));
    };
    t.removeURL = [&, list](ProcessCommandContext&, const std::vector<std::string>& u) {
        calls.push_back(list("removeURL", u));
    };
    t.listURL = [&](ProcessCommandContext&) { calls.push_back("listURL"); };
    t.versionText = version;
    return t;
}

struct DispatchCase {
    std::vector<std::string> words;
    std::vector<std::string> calls;  // commands called, in order
    std::string usage;               // "" none, else "main", "ipfs", "k8s", "url-check"
};

const std::vector<std::string> IPFS_USAGE = {"orvane ipfs key list", "orvane ipfs key generate <name>",
                                             "orvane ipfs publish", "orvane ipfs publish <keyName> <path>",
                                             "orvane ipfs publish add <keyName> <inPath> <path>"};
const std::vector<std::string> K8S_USAGE = {"orvane k8s find urls",
                                            "orvane k8s pvc rsync <namespace> <pvcName> <src-path> <dst-path>"};
const std::vector<std::string> URL_USAGE = {"orvane url-check",
                                            "orvane url-check <urls>",
                                            "orvane url-check add k8s",
                                            "orvane url-check add <urls>",
                                            "orvane url-check remove <urls>",
                                            "orvane url-check list"};

std::vector<std::string> usageLines(const std::string& which) {
    if (which == "ipfs") return IPFS_USAGE;
    if (which == "k8s") return K8S_USAGE;
    if (which == "url-check") return URL_USAGE;
    if (which == "main") {
        std::vector<std::string> all = IPFS_USAGE;
        all.insert(all.end(), K8S_USAGE.begin(), K8S_USAGE.end());
        all.insert(all.end(), URL_USAGE.begin(), URL_USAGE.end());
        all.push_back("orvane version");
        return all;
    }
    return {};
}

}  // namespace

TEST(Dispatch, RoutesEveryRowOfTheCommandTable) {
    const std::vector<DispatchCase> cases = {
        {{}, {}, "main"},
        {{"bogus"}, {}, "main"},
        {{"IPFS"}, {}, "main"},
        {{"--help"}, {}, "main"},
        {{"ipfsx"}, {}, "main"},
        {{"ipfs"}, {}, "ipfs"},
        {{"ipfs", "key"}, {}, "ipfs"},
        {{"ipfs", "key", "lst"}, {}, "ipfs"},
        {{"ipfs", "key", "list"}, {"ipfsKeyList"}, ""},
        {{"ipfs", "key", "list", "extra", "words"}, {"ipfsKeyList"}, ""},
        {{"ipfs", "key", "generate"}, {}, "ipfs"},
        {{"ipfs", "key", "generate", "n"}, {"ipfsKeyGenerate|n"}, ""},
        {{"ipfs", "key", "generate", "a", "b"}, {}, "ipfs"},
        {{"ipfs", "publish"}, {"ipfsPublishSaved"}, ""},
        {{"ipfs", "publish", "k"}, {}, "ipfs"},
        {{"ipfs", "publish", "k", "/p"}, {"ipfsPublish|k|/p"}, ""},
        {{"ipfs", "publish", "add", "x"}, {"ipfsPublish|add|x"}, ""},
        {{"ipfs", "publish", "add", "k", "/in"}, {}, "ipfs"},
        {{"ipfs", "publish", "add", "k", "/in", "p"}, {"ipfsPublishAdd|k|/in|p"}, ""},
        {{"ipfs", "publish", "Add", "k", "/in", "p"}, {}, "ipfs"},
        {{"ipfs", "publish", "add", "k", "/in", "p", "q"}, {}, "ipfs"},
        {{"ipfs", "other"}, {}, "ipfs"},
        {{"k8s"}, {}, "k8s"},
        {{"k8s", "find"}, {}, "k8s"},
        {{"k8s", "find", "url"}, {}, "k8s"},
        {{"k8s", "find", "urls"}, {"findK8sURLsPrint"}, ""},
        {{"k8s", "find", "urls", "more"}, {"findK8sURLsPrint"}, ""},
        {{"k8s", "pvc"}, {}, "k8s"},
        {{"k8s", "pvc", "rsync", "ns", "pvc", "src"}, {}, "k8s"},
        {{"k8s", "pvc", "rsync", "ns", "pvc", "src", "dst"}, {"rsyncPVC|ns|pvc|src|dst"}, ""},
        {{"k8s", "pvc", "rsync", "ns", "pvc", "src", "dst", "x"}, {}, "k8s"},
        {{"k8s", "pvc", "copy", "ns", "pvc", "src", "dst"}, {}, "k8s"},
        {{"k8s", "x"}, {}, "k8s"},
        {{"url-check"}, {"checkSavedURL"}, ""},
        {{"url-check", "add"}, {}, "url-check"},
        {{"url-check", "add", "k8s"}, {"addK8sURLs"}, ""},
        {{"url-check", "add", "k8s", "x"}, {"addK8sURLs"}, ""},
        {{"url-check", "add", "a", "k8s"}, {"addURL|a|k8s"}, ""},
        {{"url-check", "add", "a", "b"}, {"addURL|a|b"}, ""},
        {{"url-check", "k8s"}, {"checkK8sURLs"}, ""},
        {{"url-check", "k8s", "more"}, {"checkK8sURLs"}, ""},
        {{"url-check", "list"}, {"listURL"}, ""},
        {{"url-check", "list", "x"}, {"listURL"}, ""},
        {{"url-check", "remove"}, {"removeURL"}, ""},
        {{"url-check", "remove", "a", "b"}, {"removeURL|a|b"}, ""},
        {{"url-check", "http://a", "http://b"}, {"checkURL|http://a", "checkURL|http://b"}, ""},
        {{"url-check", "List"}, {"checkURL|List"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> calls;
        CommandTable table = recordingTable(calls, "main-abcdef0");
        RecordingContext rc(c.words);
        processCommand(rc.ctx, table);
        std::string label;
        for (const auto& w : c.words) label += "[" + w + "]";
        EXPECT_EQ(calls, c.calls) << label;
        EXPECT_EQ(rc.errors, usageLines(c.usage)) << label;
        EXPECT_TRUE(rc.messages.empty()) << label;
    }
}

TEST(Dispatch, VersionIgnoresFurtherWordsAndFallsBackToNoVersion) {
    std::vector<std::string> calls;
    {
        CommandTable table = recordingTable(calls, "main-abcdef0");
        RecordingContext rc({"version", "ipfs", "key", "list"});
        processCommand(rc.ctx, table);
        EXPECT_EQ(rc.messages, std::vector<std::string>{"main-abcdef0"});
        EXPECT_TRUE(rc.errors.empty());
    }
    {
        CommandTable table = recordingTable(calls, "");
        RecordingContext rc({"version"});
        processCommand(rc.ctx, table);
        EXPECT_EQ(rc.messages, std::vector<std::string>{"No version"});
    }
    EXPECT_TRUE(calls.empty());
}
