#include "app/command_parser.hpp"

#include "commands/url_check/url_check.hpp"
#include "commands/ipfs/ipfs_commands.hpp"
#include "commands/k8s/k8s_commands.hpp"
#include "base/version.hpp"

namespace orvane {

void printHelpIPFS(ProcessCommandContext& ctx) {
    ctx.errors("orvane ipfs key list");
    ctx.errors("orvane ipfs key generate <name>");
    ctx.errors("orvane ipfs publish");
    ctx.errors("orvane ipfs publish <keyName> <path>");
    ctx.errors("orvane ipfs publish add <keyName> <inPath> <path>");
}

void printHelpK8s(ProcessCommandContext& ctx) {
    ctx.errors("orvane k8s find urls");
    ctx.errors("orvane k8s pvc rsync <namespace> <pvcName> <src-path> <dst-path>");
}

void printHelpUrlCheck(ProcessCommandContext& ctx) {
    ctx.errors("orvane url-check");
    ctx.errors("orvane url-check <urls>");
    ctx.errors("orvane url-check add k8s");
    ctx.errors("orvane url-check add <urls>");
    ctx.errors("orvane url-check remove <urls>");
    ctx.errors("orvane url-check list");
}

void printHelpOther(ProcessCommandContext& ctx) { ctx.errors("orvane version"); }

void printHelpMain(ProcessCommandContext& ctx) {
    printHelpIPFS(ctx);
    printHelpK8s(ctx);
    printHelpUrlCheck(ctx);
    printHelpOther(ctx);
}

namespace {

void dropFirst(ProcessCommandContext& ctx) { ctx.restArgs = ctx.restArgs.subspan(1); }

std::vector<std::string> restAsList(const ProcessCommandContext& ctx) {
    return {ctx.restArgs.begin(), ctx.restArgs.end()};
}

void processCommandIPFSKey(ProcessCommandContext& ctx, const CommandTable& c) {
    if (ctx.restArgs.empty()) return printHelpIPFS(ctx);
    const std::string& word = ctx.restArgs[0];
    if (word == "list") return c.ipfsKeyList(ctx);
    if (word == "generate") {
        dropFirst(ctx);
        if (ctx.restArgs.size() == 1) return c.ipfsKeyGenerate(ctx, ctx.restArgs[0]);
        return printHelpIPFS(ctx);
    }
    printHelpIPFS(ctx);
}

void processCommandIPFS(ProcessCommandContext& ctx, const CommandTable& c) {
    if (ctx.restArgs.empty()) return printHelpIPFS(ctx);
    const std::string& word = ctx.restArgs[0];
    if (word == "key") {
        dropFirst(ctx);
        return processCommandIPFSKey(ctx, c);
    }
    if (word == "publish") {
        dropFirst(ctx);
        const auto& r = ctx.restArgs;
        if (r.empty()) return c.ipfsPublishSaved(ctx);
        if (r.size() == 2) return c.ipfsPublish(ctx, r[0], r[1]);
        if (r.size() == 4 && r[0] == "add") return c.ipfsPublishAdd(ctx, r[1], r[2], r[3]);
        return printHelpIPFS(ctx);
    }
    printHelpIPFS(ctx);
}

void processCommandK8sFind(ProcessCommandContext& ctx, const CommandTable& c) {
    if (!ctx.restArgs.empty() && ctx.restArgs[0] == "urls") return c.findK8sURLsPrint(ctx);
    printHelpK8s(ctx);
}

void processCommandK8sPVC(ProcessCommandContext& ctx, const CommandTable& c) {
    if (!ctx.restArgs.empty() && ctx.restArgs[0] == "rsync") {
        dropFirst(ctx);
        const auto& r = ctx.restArgs;
        if (r.size() == 4) return c.rsyncPVC(ctx, r[0], r[1], r[2], r[3]);
    }
    printHelpK8s(ctx);
}

void processCommandK8s(ProcessCommandContext& ctx, const CommandTable& c) {
    if (ctx.restArgs.empty()) return printHelpK8s(ctx);
    const std::string& word = ctx.restArgs[0];
    if (word == "pvc") {
        dropFirst(ctx);
        return processCommandK8sPVC(ctx, c);
    }
    if (word == "find") {
        dropFirst(ctx);
        return processCommandK8sFind(ctx, c);
    }
    printHelpK8s(ctx);
}

void processCommandUrlCheckAdd(ProcessCommandContext& ctx, const CommandTable& c) {
    if (ctx.restArgs.empty()) return printHelpUrlCheck(ctx);
    if (ctx.restArgs[0] == "k8s") return c.addK8sURLs(ctx);
    c.addURL(ctx, restAsList(ctx));
}

void processCommandUrlCheck(ProcessCommandContext& ctx, const CommandTable& c) {
    const std::string& word = ctx.restArgs[0];
    if (word == "add") {
        dropFirst(ctx);
        return processCommandUrlCheckAdd(ctx, c);
    }
    if (word == "k8s") return c.checkK8sURLs(ctx);
    if (word == "list") return c.listURL(ctx);
    if (word == "remove") {
        dropFirst(ctx);
        return c.removeURL(ctx, restAsList(ctx));
    }
    for (const std::string& url : restAsList(ctx)) c.checkURL(ctx, url);
}

}  // namespace

void processCommand(ProcessCommandContext& ctx, const CommandTable& c) {
    if (ctx.restArgs.empty()) return printHelpMain(ctx);
    const std::string& word = ctx.restArgs[0];
    if (word == "k8s") {
        dropFirst(ctx);
        return processCommandK8s(ctx, c);
    }
    if (word == "ipfs") {
        dropFirst(ctx);
        return processCommandIPFS(ctx, c);
    }
    if (word == "version") {
        ctx.messages(c.versionText.empty() ? std::string("No version") : std::string(c.versionText));
        return;
    }
    if (word == "url-check") {
        dropFirst(ctx);
        if (ctx.restArgs.empty()) return c.checkSavedURL(ctx);
        return processCommandUrlCheck(ctx, c);
    }
    printHelpMain(ctx);
}

const CommandTable& realCommands() {
    static const CommandTable table = [] {
        CommandTable t;
        t.ipfsKeyList = ipfsKeyList;
        t.ipfsKeyGenerate = [](ProcessCommandContext& ctx, const std::string& name) { ipfsKeyGenerate(ctx, name); };
        t.ipfsPublishSaved = ipfsPublishSaved;
        t.ipfsPublish = ipfsPublish;
        t.ipfsPublishAdd = ipfsPublishAdd;
        t.findK8sURLsPrint = findK8sURLsPrint;
        t.checkK8sURLs = [](ProcessCommandContext& ctx) {
            if (auto urls = findK8sURLs(ctx)) checkURLs(ctx, *urls);
        };
        t.rsyncPVC = rsyncPVC;
        t.checkSavedURL = checkSavedURL;
        t.checkURL = checkURL;
        t.addK8sURLs = addK8sURLs;
        t.addURL = addURL;
        t.removeURL = removeURL;
        t.listURL = listURL;
        t.versionText = version;
        return t;
    }();
    return table;
}

void processCommand(ProcessCommandContext& ctx) { processCommand(ctx, realCommands()); }

}  // namespace orvane
