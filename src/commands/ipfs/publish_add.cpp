// ipfs publish add: stages the key's previously published tree in the node's mutable file system, puts
// the new content at its place, and publishes the new tree under the same key.
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/interrupts.hpp"
#include "commands/ipfs/ipfs_commands.hpp"
#include "commands/ipfs/publish_steps.hpp"
#include "ipfs_node/ipfs_path.hpp"
#include "state/state_files.hpp"

namespace orvane {

namespace {

// Removes the staging folder (files/rm with force); a failure writes one line. False when it failed.
bool removeStagingFolder(ProcessCommandContext& ctx, NodeContent& content, const std::string& rootFolder) {
    if (auto r = content.filesRm(rootFolder); !r) {
        ctx.errors(fmt::format("Failed to remove root folder: {}", r.error()));
        return false;
    }
    return true;
}

// Copies content at a content path (the previously published path, or the added content) to an MFS
// destination. The path is first read as the node reads it, "." and ".." elements resolved: a path that
// they lead out of the content namespaces (for example "/ipfs/../victim", which the node would take from
// its own mutable file system) is refused with the parser's text, and nothing is copied.
tl::expected<void, std::string> copyContent(NodeContent& content, const std::string& from, const std::string& to) {
    if (auto parsed = parseIpfsPath(from); !parsed) return tl::unexpected(parsed.error());
    return content.filesCp(from, to);
}

// The steps on the node's MFS that build the new tree in the key's staging folder: stage the previously
// published tree, put the added content at its place in it, read the new root and remove the folder again.
class TreeStaging {
public:
    TreeStaging(ProcessCommandContext& ctx, NodeContent& content, std::string rootFolder)
        : ctx_(ctx), content_(content), rootFolder_(std::move(rootFolder)) {}

    // The new root path, or nothing after a failure (its line written) or at the first step that finds the
    // run interrupted.
    std::optional<std::string> run(const std::string& keyName, const std::string& inPath, const std::string& addPath);
    // Whether the staging folder may be on the node.
    bool staged() const { return staged_; }

private:
    // One call to the node between its progress lines (the last left out when empty); a failure writes
    // "<failed>: <error>". False when the call failed.
    template <typename Call>
    bool step(const std::string& doing, Call call, const std::string& failed, const std::string& done) {
        ctx_.messages(doing);
        if (auto r = call(); !r) {
            ctx_.errors(fmt::format("{}: {}", failed, r.error()));
            return false;
        }
        if (!done.empty()) ctx_.messages(done);
        return true;
    }
    // Copies the key's previously published tree (if the state file has one) into the staging folder.
    bool stagePreviousTree(const std::string& keyName);
    // The staging folder's root CID as an "/ipfs/" path.
    std::optional<std::string> rootPath();

    ProcessCommandContext& ctx_;
    NodeContent& content_;
    const std::string rootFolder_;
    bool staged_ = false;
};

bool TreeStaging::stagePreviousTree(const std::string& keyName) {
    ctx_.messages(fmt::format("Getting previously published path of {}", keyName));
    auto previous = loadOrCreateIpfsConfig(ctx_.stateFolder());
    if (!previous) {
        ctx_.messages("No previously published path");
        return true;
    }
    const auto& map = previous->PublishPathByKeyName;
    auto it = map ? map->find(keyName) : std::map<std::string, std::string>::const_iterator();
    if (!map || it == map->end()) {
        ctx_.messages(fmt::format("No previously published path found for {}", keyName));
        return true;
    }
    const std::string previousPath = it->second;
    ctx_.messages(fmt::format("Got previously published path {} : {}", keyName, previousPath));
    if (!step(
            fmt::format("Removing previous root folder {}", rootFolder_), [&] { return content_.filesRm(rootFolder_); },
            fmt::format("Failed to remove previous root folder {}", rootFolder_),
            fmt::format("Removed previous root folder {}", rootFolder_)) ||
        interrupted()) {
        return false;
    }
    return step(
        fmt::format("Copying root folder {} to {}", previousPath, rootFolder_),
        [&] { return copyContent(content_, previousPath, rootFolder_); },
        fmt::format("Failed to copy root folder {} to {}", previousPath, rootFolder_),
        fmt::format("Copied root folder {} to {}", previousPath, rootFolder_));
}

std::optional<std::string> TreeStaging::rootPath() {
    ctx_.messages(fmt::format("Getting root folder CID of {}", rootFolder_));
    auto rootHash = content_.filesStat(rootFolder_);
    if (!rootHash) {
        ctx_.errors(fmt::format("Failed to get root folder CID: {}", rootHash.error()));
        return std::nullopt;
    }
    if (rootHash->empty()) {
        ctx_.errors(fmt::format("Failed to get root folder CID: {} : The Hash is empty", rootFolder_));
        return std::nullopt;
    }
    const std::string newRootPath = "/ipfs/" + *rootHash;
    ctx_.messages(fmt::format("Got root folder CID {} : {}", rootFolder_, newRootPath));
    return newRootPath;
}

std::optional<std::string> TreeStaging::run(const std::string& keyName, const std::string& inPath,
                                            const std::string& addPath) {
    staged_ = true;
    if (!step(
            fmt::format("Creating root folder {}", rootFolder_), [&] { return content_.filesMkdir(rootFolder_); },
            fmt::format("Failed to create root folder {}", rootFolder_),
            fmt::format("Created root folder {}", rootFolder_))) {
        staged_ = false;  // the node made no folder
        return std::nullopt;
    }
    if (interrupted() || !stagePreviousTree(keyName) || interrupted()) return std::nullopt;

    const std::string fullInPath = rootFolder_ + inPath;
    const std::string parentInPath = parentOfInPath(fullInPath, currentPlatform());
    if (!step(
            fmt::format("Creating parent {}", parentInPath), [&] { return content_.filesMkdir(parentInPath); },
            "Failed to create new folder", fmt::format("Created parent {}", parentInPath)) ||
        interrupted()) {
        return std::nullopt;
    }
    if (!step(
            fmt::format("Removing previous {} if present", fullInPath), [&] { return content_.filesRm(fullInPath); },
            fmt::format("Failed to remove previous {}", fullInPath), "") ||
        interrupted()) {
        return std::nullopt;
    }
    if (!step(
            fmt::format("Putting {} -> {}", addPath, fullInPath),
            [&] { return copyContent(content_, addPath, fullInPath); }, "Failed to copy files",
            fmt::format("Put {} -> {}", addPath, fullInPath)) ||
        interrupted()) {
        return std::nullopt;
    }
    auto newRootPath = rootPath();
    if (!newRootPath || interrupted()) return std::nullopt;

    // From here the folder is removed by this step alone: a failed removal is not tried again.
    staged_ = false;
    if (!removeStagingFolder(ctx_, content_, rootFolder_)) return std::nullopt;
    return newRootPath;
}

// After an interrupt: removes the staging folder if it may be on the node, then writes the interrupt's line.
void removeStagingAfterInterrupt(ProcessCommandContext& ctx, NodeContent& content, const std::string& rootFolder,
                                 bool staged, InterruptScope& scope, int sig) {
    if (staged) {
        ctx.messages(fmt::format("Removing root folder {}", rootFolder));
        if (removeStagingFolder(ctx, content, rootFolder)) {
            scope.setLeftovers({});
            ctx.messages(fmt::format("Removed root folder {}", rootFolder));
        }
    }
    ctx.errors(interruptedLine(sig));
}

// The new root path, built in the staging folder; nothing after a failure or an interrupt (their lines
// written, the staging folder removed).
std::optional<std::string> buildNewTree(ProcessCommandContext& ctx, NodeContent& content, const std::string& keyName,
                                        const std::string& inPath, const std::string& addPath) {
    const std::string rootFolder = stagingRootFolder(keyName);
    // From the staging folder's creation to its removal an interrupt does not end the tool at once: the
    // run removes the staging folder, publishes nothing and only then ends by the signal.
    InterruptScope scope;
    scope.setLeftovers({fmt::format("MFS folder {}", rootFolder)});
    TreeStaging staging(ctx, content, rootFolder);
    auto newRootPath = staging.run(keyName, inPath, addPath);
    if (const int sig = interruptSignal()) {
        removeStagingAfterInterrupt(ctx, content, rootFolder, staging.staged(), scope, sig);
        return std::nullopt;
    }
    // A step that failed after the staging folder exists: remove it (files/rm with force), so that no
    // half-built tree stays in the node's MFS for a later run to publish. A failed removal is one more line.
    if (!newRootPath && staging.staged()) (void)removeStagingFolder(ctx, content, rootFolder);
    return newRootPath;
}

}  // namespace

void ipfsPublishAdd(ProcessCommandContext& ctx, const std::string& keyName, const std::string& inPathArg,
                    const std::string& addPathArg, const NodeConnector& node) {
    // A place without a leading "/" is taken from the tree's root as well, so that the content never
    // lands beside the staging folder; one with a "." or ".." element is refused before anything is done.
    const auto inPath = placeInTree(inPathArg);
    if (!inPath) {
        ctx.errors(inPath.error());
        return;
    }
    // Held to the end: another run on the key waits, rather than sharing the staging folder.
    const NameLock lock = lockKey(ctx, keyName);
    if (!lock.held()) return;

    auto start = startPublish(ctx, node, keyName, addPathArg);
    if (!start) return;
    auto newRootPath = buildNewTree(ctx, *start->content, keyName, *inPath, start->publishPath);
    if (!newRootPath) return;
    if (!publishUnderKey(ctx, *start, keyName, *newRootPath)) return;
    recordPublishedPath(ctx, keyName, *newRootPath);
}

}  // namespace orvane
