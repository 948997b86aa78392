/*
 * Holds the one table of commands: each entry binds a usage group, keywords, operand names, an
 * arity and a handler lambda that unpacks the operand span into a command function's arguments.
 * commandTable hands the table to the parser, and usageLine and usageLines build the usage text
 * from the same entries, so the help lists the command lines parse accepts. Entry order matters
 * twice: parse takes the first entry that fits, and usage lines come out in table order.
 */
#include "app/command_table.hpp"

#include "base/version.hpp"
#include "commands/ipfs/ipfs_commands.hpp"
#include "commands/k8s/k8s_commands.hpp"
#include "commands/url_check/url_check.hpp"

namespace orvane {

namespace {

using UrlCommand = void (*)(ProcessCommandContext&, const std::vector<std::string>&);

// The URLs of the cluster's ingress hosts handed on to a URL command. When the discovery fails it has
// reported the failure, and the URL command does not run: the list file is neither read nor written.
void withK8sURLs(ProcessCommandContext& ctx, UrlCommand then) {
    // When the discovery gives no value, the URL command is not called at all.
    if (auto urls = findK8sURLs(ctx)) then(ctx, *urls);
}

// These adapters let the URL commands, which take a list, run on discovered hosts instead of
// operands.
void addK8sURLs(ProcessCommandContext& ctx) { withK8sURLs(ctx, addURL); }
void checkK8sURLs(ProcessCommandContext& ctx) { withK8sURLs(ctx, checkURLs); }

// Copies the viewed words into owned strings, since the URL commands take a vector.
std::vector<std::string> asList(Operands words) { return {words.begin(), words.end()}; }

// clang-format off
const std::vector<CommandSpec> COMMANDS = {
    {UsageGroup::Ipfs, {"ipfs", "key", "list"}, {}, Arity::AtLeast,
     [](ProcessCommandContext& ctx, Operands) { ipfsKeyList(ctx); }},
    {UsageGroup::Ipfs, {"ipfs", "key", "generate"}, {"name"}, Arity::Exact,
     [](ProcessCommandContext& ctx, Operands w) { ipfsKeyGenerate(ctx, w[0]); }},
    {UsageGroup::Ipfs, {"ipfs", "publish"}, {}, Arity::Exact,
     [](ProcessCommandContext& ctx, Operands) { ipfsPublishSaved(ctx); }},
    // Also with the key name "add": "ipfs publish add <path>" publishes under the key "add".
    {UsageGroup::Ipfs, {"ipfs", "publish"}, {"keyName", "path"}, Arity::Exact,
     [](ProcessCommandContext& ctx, Operands w) { ipfsPublish(ctx, w[0], w[1]); }},
    {UsageGroup::Ipfs, {"ipfs", "publish", "add"}, {"keyName", "inPath", "path"}, Arity::Exact,
     [](ProcessCommandContext& ctx, Operands w) { ipfsPublishAdd(ctx, w[0], w[1], w[2]); }},
    {UsageGroup::K8s, {"k8s", "find", "urls"}, {}, Arity::AtLeast,
     [](ProcessCommandContext& ctx, Operands) { findK8sURLsPrint(ctx); }},
    {UsageGroup::K8s, {"k8s", "pvc", "rsync"}, {"namespace", "pvcName", "src-path", "dst-path"}, Arity::Exact,
     [](ProcessCommandContext& ctx, Operands w) { rsyncPVC(ctx, w[0], w[1], w[2], w[3]); }},
    {UsageGroup::UrlCheck, {"url-check"}, {}, Arity::Exact,
     [](ProcessCommandContext& ctx, Operands) { checkSavedURL(ctx); }},
    {UsageGroup::UrlCheck, {"url-check"}, {"urls"}, Arity::List,
     [](ProcessCommandContext& ctx, Operands w) { checkURLs(ctx, asList(w)); }},
    {UsageGroup::UrlCheck, {"url-check", "k8s"}, {}, Arity::AtLeast,
     [](ProcessCommandContext& ctx, Operands) { checkK8sURLs(ctx); }},
    {UsageGroup::UrlCheck, {"url-check", "add", "k8s"}, {}, Arity::AtLeast,
     [](ProcessCommandContext& ctx, Operands) { addK8sURLs(ctx); }},
    {UsageGroup::UrlCheck, {"url-check", "add"}, {"urls"}, Arity::List,
     [](ProcessCommandContext& ctx, Operands w) { addURL(ctx, asList(w)); }},
    {UsageGroup::UrlCheck, {"url-check", "remove"}, {"urls"}, Arity::OptionalList,
     [](ProcessCommandContext& ctx, Operands w) { removeURL(ctx, asList(w)); }},
    {UsageGroup::UrlCheck, {"url-check", "list"}, {}, Arity::AtLeast,
     [](ProcessCommandContext& ctx, Operands) { listURL(ctx); }},
    {UsageGroup::Other, {"version"}, {}, Arity::AtLeast,
     [](ProcessCommandContext& ctx, Operands) { ctx.messages(versionLine(version)); }},
};
// clang-format on

}  // namespace

// A view of the namespace-scope vector, with no copy; it stays valid for the rest of the process.
std::span<const CommandSpec> commandTable() { return COMMANDS; }

// Keywords come first, then each operand in angle brackets: keywords {"ipfs", "publish", "add"}
// with operands {"keyName", "inPath", "path"} give "orvane ipfs publish add <keyName> <inPath>
// <path>". The arity is not shown, so a list operand looks like any other.
std::string usageLine(const CommandSpec& command) {
    std::string line = "orvane";
    for (std::string_view keyword : command.keywords) {
        line += ' ';
        line += keyword;
    }
    for (std::string_view operand : command.operands) {
        line += " <";
        line += operand;
        line += '>';
    }
    return line;
}

// A linear filter; a group with no commands gives an empty list.
std::vector<std::string> usageLines(std::span<const CommandSpec> table, UsageGroup group) {
    std::vector<std::string> lines;
    for (const CommandSpec& command : table) {
        if (command.group == group) lines.push_back(usageLine(command));
    }
    return lines;
}

std::string versionLine(std::string_view versionText) {
    return versionText.empty() ? std::string("No version") : std::string(versionText);
}

}  // namespace orvane
