/*
 * Checks the command-line parser against the command table. describe turns each parse result into
 * one text, and a table of word lists fixes which command or usage group every kind of line
 * reaches. The other tests check that each table entry is reached by its own usage line, that each
 * help printer writes exactly its group's lines to the error sink, that processCommand prints
 * usage instead of running an unfit line, and what version writes.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/command_parser.hpp"
#include "app/command_table.hpp"
#include "base/version.hpp"
#include "test_helpers.hpp"

using namespace orvane;
using orvane::testing::RecordingContext;

namespace {

// Expected usage lines of each group, in table order; the help tests compare printed output to
// these exactly.
const std::vector<std::string> IPFS_USAGE = {"orvane ipfs key list", "orvane ipfs key generate <name>",
                                             "orvane ipfs publish", "orvane ipfs publish <keyName> <path>",
                                             "orvane ipfs publish add <keyName> <inPath> <path>"};
const std::vector<std::string> K8S_USAGE = {"orvane k8s find urls",
                                            "orvane k8s pvc rsync <namespace> <pvcName> <src-path> <dst-path>"};
const std::vector<std::string> URL_USAGE = {
    "orvane url-check",         "orvane url-check <urls>",     "orvane url-check k8s",
    "orvane url-check add k8s", "orvane url-check add <urls>", "orvane url-check remove <urls>",
    "orvane url-check list"};
const std::vector<std::string> OTHER_USAGE = {"orvane version"};

// The main usage is the groups joined in the order ipfs, k8s, url-check, other.
std::vector<std::string> allUsage() {
    std::vector<std::string> all = IPFS_USAGE;
    all.insert(all.end(), K8S_USAGE.begin(), K8S_USAGE.end());
    all.insert(all.end(), URL_USAGE.begin(), URL_USAGE.end());
    all.insert(all.end(), OTHER_USAGE.begin(), OTHER_USAGE.end());
    return all;
}

// What parse chose, as one text: "run <usage line> [operand]..." or "usage <group>".
std::string describe(const std::vector<std::string>& words) {
    // The call is either a UsageCall, whose group is empty for the main usage, or a CommandCall
    // with the chosen table entry.
    auto call = parse(commandTable(), words);
    if (const auto* usage = std::get_if<UsageCall>(&call)) {
        if (!usage->group) return "usage main";
        switch (*usage->group) {
            case UsageGroup::Ipfs: return "usage ipfs";
            case UsageGroup::K8s: return "usage k8s";
            case UsageGroup::UrlCheck: return "usage url-check";
            case UsageGroup::Other: return "usage other";
        }
    }
    const auto& run = std::get<CommandCall>(call);
    // Each operand is bracketed, so an empty operand still shows as "[]".
    std::string text = "run " + usageLine(*run.command);
    for (const std::string& w : run.operands) text += " [" + w + "]";
    return text;
}

}  // namespace

TEST(CommandParser, ChoosesTheCommandOrTheUsageOfEveryCommandLine) {
    // Keywords match exactly and case-sensitively; an unknown first word gives the main usage. A
    // command without operands ignores extra words, while one with operands needs the exact count,
    // else its group's usage. Under url-check, a first word that is no keyword is a URL, and
    // "remove" runs with no URLs while "add" alone gives usage. "ipfs publish add x" fits the
    // two-operand publish, since "add" there is taken as a key name.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "usage main"},
        {{"bogus"}, "usage main"},
        {{"IPFS"}, "usage main"},
        {{"--help"}, "usage main"},
        {{"ipfsx"}, "usage main"},
        {{""}, "usage main"},
        {{"version"}, "run orvane version"},
        {{"version", "ipfs", "key", "list"}, "run orvane version"},
        {{"ipfs"}, "usage ipfs"},
        {{"ipfs", "key"}, "usage ipfs"},
        {{"ipfs", "key", "lst"}, "usage ipfs"},
        {{"ipfs", "key", "list"}, "run orvane ipfs key list"},
        {{"ipfs", "key", "list", "extra", "words"}, "run orvane ipfs key list"},
        {{"ipfs", "key", "generate"}, "usage ipfs"},
        {{"ipfs", "key", "generate", "n"}, "run orvane ipfs key generate <name> [n]"},
        {{"ipfs", "key", "generate", "a", "b"}, "usage ipfs"},
        {{"ipfs", "publish"}, "run orvane ipfs publish"},
        {{"ipfs", "publish", "k"}, "usage ipfs"},
        {{"ipfs", "publish", "k", "/p"}, "run orvane ipfs publish <keyName> <path> [k] [/p]"},
        {{"ipfs", "publish", "add", "x"}, "run orvane ipfs publish <keyName> <path> [add] [x]"},
        {{"ipfs", "publish", "add", "k", "/in"}, "usage ipfs"},
        {{"ipfs", "publish", "add", "k", "/in", "p"},
         "run orvane ipfs publish add <keyName> <inPath> <path> [k] [/in] [p]"},
        {{"ipfs", "publish", "Add", "k", "/in", "p"}, "usage ipfs"},
        {{"ipfs", "publish", "add", "k", "/in", "p", "q"}, "usage ipfs"},
        {{"ipfs", "other"}, "usage ipfs"},
        {{"k8s"}, "usage k8s"},
        {{"k8s", "find"}, "usage k8s"},
        {{"k8s", "find", "url"}, "usage k8s"},
        {{"k8s", "find", "urls"}, "run orvane k8s find urls"},
        {{"k8s", "find", "urls", "more"}, "run orvane k8s find urls"},
        {{"k8s", "pvc"}, "usage k8s"},
        {{"k8s", "pvc", "rsync", "ns", "pvc", "src"}, "usage k8s"},
        {{"k8s", "pvc", "rsync", "ns", "pvc", "src", "dst"},
         "run orvane k8s pvc rsync <namespace> <pvcName> <src-path> <dst-path> [ns] [pvc] [src] [dst]"},
        {{"k8s", "pvc", "rsync", "ns", "pvc", "src", "dst", "x"}, "usage k8s"},
        {{"k8s", "pvc", "copy", "ns", "pvc", "src", "dst"}, "usage k8s"},
        {{"k8s", "x"}, "usage k8s"},
        {{"url-check"}, "run orvane url-check"},
        {{"url-check", "add"}, "usage url-check"},
        {{"url-check", "add", "k8s"}, "run orvane url-check add k8s"},
        {{"url-check", "add", "k8s", "x"}, "run orvane url-check add k8s"},
        {{"url-check", "add", "a", "k8s"}, "run orvane url-check add <urls> [a] [k8s]"},
        {{"url-check", "add", "a", "b"}, "run orvane url-check add <urls> [a] [b]"},
        {{"url-check", "add", "add"}, "run orvane url-check add <urls> [add]"},
        {{"url-check", "k8s"}, "run orvane url-check k8s"},
        {{"url-check", "k8s", "more"}, "run orvane url-check k8s"},
        {{"url-check", "list"}, "run orvane url-check list"},
        {{"url-check", "list", "x"}, "run orvane url-check list"},
        {{"url-check", "remove"}, "run orvane url-check remove <urls>"},
        {{"url-check", "remove", "a", "b"}, "run orvane url-check remove <urls> [a] [b]"},
        {{"url-check", "remove", "list"}, "run orvane url-check remove <urls> [list]"},
        {{"url-check", "http://a", "http://b"}, "run orvane url-check <urls> [http://a] [http://b]"},
        {{"url-check", "http://a", "add"}, "run orvane url-check <urls> [http://a] [add]"},
        {{"url-check", "List"}, "run orvane url-check <urls> [List]"},
        {{"url-check", "k8sx"}, "run orvane url-check <urls> [k8sx]"},
    };
    for (const auto& [words, expected] : cases) {
        std::string label;
        // Each word is bracketed so a failing empty word is visible in the label.
        for (const auto& w : words) label += "[" + w + "]";
        EXPECT_EQ(describe(words), expected) << label;
    }
}

// Each command is reached by its own usage line (operands filled in), so no earlier command hides a later
// one, and no two commands share a usage line.
TEST(CommandParser, EveryCommandIsReachedByItsUsageLine) {
    // A usage line seen twice fails the insert, which flags two commands sharing it.
    std::set<std::string> seen;
    for (const CommandSpec& command : commandTable()) {
        const std::string line = usageLine(command);
        EXPECT_TRUE(seen.insert(line).second) << "two commands are " << line;
        std::vector<std::string> words(command.keywords.begin(), command.keywords.end());
        // Operands get a "some-" prefix so no filled-in operand equals a keyword.
        for (std::string_view operand : command.operands) words.push_back("some-" + std::string(operand));
        auto call = parse(commandTable(), words);
        ASSERT_TRUE(std::holds_alternative<CommandCall>(call)) << line;
        // The pointer must be this very table entry: an earlier entry that matched the same words
        // would fail here.
        EXPECT_EQ(std::get<CommandCall>(call).command, &command) << line;
    }
}

TEST(CommandParser, UsageTextsListEveryGroupInTableOrder) {
    // Each help printer paired with the exact lines it must write.
    const std::vector<std::pair<void (*)(ProcessCommandContext&), std::vector<std::string>>> printers = {
        {printHelpIPFS, IPFS_USAGE},   {printHelpK8s, K8S_USAGE},   {printHelpUrlCheck, URL_USAGE},
        {printHelpOther, OTHER_USAGE}, {printHelpMain, allUsage()},
    };
    for (const auto& [print, lines] : printers) {
        RecordingContext rc;
        print(rc.ctx);
        // Usage goes to the error sink only, nothing to messages.
        EXPECT_EQ(rc.errors, lines);
        EXPECT_TRUE(rc.messages.empty());
    }
}

// A command line that fits no command writes its group's usage, or all of it, and runs nothing.
TEST(CommandParser, ProcessCommandWritesTheUsageOfAnUnfitLine) {
    // Too few operands for a command yield that group's usage; an unknown word like "-h" yields
    // the main usage.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, allUsage()},
        {{"-h"}, allUsage()},
        {{"ipfs", "key", "generate"}, IPFS_USAGE},
        {{"k8s", "pvc", "rsync", "a"}, K8S_USAGE},
        {{"url-check", "add"}, URL_USAGE},
    };
    for (const auto& [words, usage] : cases) {
        RecordingContext rc(words);
        processCommand(rc.ctx);
        // Cases are labeled by word count, which differs for each case.
        EXPECT_EQ(rc.errors, usage) << words.size();
        EXPECT_TRUE(rc.messages.empty());
    }
}

TEST(CommandParser, VersionWritesTheBuildsTextOrNoVersion) {
    // An empty build text turns into "No version".
    EXPECT_EQ(versionLine("main-abcdef0"), "main-abcdef0");
    EXPECT_EQ(versionLine(""), "No version");
    // Words after "version" are ignored, as for other commands without operands.
    RecordingContext rc({"version", "ipfs", "key", "list"});
    processCommand(rc.ctx);
    EXPECT_EQ(rc.messages, std::vector<std::string>{versionLine(version)});
    EXPECT_TRUE(rc.errors.empty());
}
