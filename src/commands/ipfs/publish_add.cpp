// ipfs publish add: stages the key's previously published tree in the node's mutable file system, puts
// the new content at its place, and publishes the new tree under the same key.
#include <map>
#include <optional>

#include <fmt/format.h>

#include "commands/ipfs/ipfs_commands.hpp"
#include "base/interrupts.hpp"
#include "ipfs_node/ipfs_path.hpp"
#include "commands/ipfs/publish_steps.hpp"
#include "state/state_files.hpp"

namespace orvane {

namespace {

// Steps on the node's MFS: stages the previously published tree in rootFolder, puts addPath at inPath in
// it, reads the new root and removes rootFolder again. Gives the new root path, or nothing after a
// failure (its line written) or at the first step that finds the run interrupted. staged tells whether
// rootFolder may be on the node.
std::optional<std::string> stageNewTree(ProcessCommandContext& ctx, ContentClient& content, const std::string& keyName,
                                        const std::string& rootFolder, const std::string& inPath,
                                        const std::string& addPath, bool& staged) {
    ctx.messages(fmt::format("Creating root folder {}", rootFolder));
    staged = true;
    if (auto r = content.filesMkdir(rootFolder); !r) {
        ctx.errors(fmt::format("Failed to create root folder {}: {}", rootFolder, r.error()));
        staged = false;  // the node made no folder
        return std::nullopt;
    }
    ctx.messages(fmt::format("Created root folder {}", rootFolder));
    if (interrupted()) return std::nullopt;

    ctx.messages(fmt::format("Getting previously published path of {}", keyName));
    auto previous = loadOrCreateIpfsConfig(ctx.stateFolder());
    if (!previous) {
        ctx.messages("No previously published path");
    } else {
        const auto& map = previous->PublishPathByKeyName;
        auto it = map ? map->find(keyName) : std::map<std::string, std::string>::const_iterator();
        if (!map || it == map->end()) {
            ctx.messages(fmt::format("No previously published path found for {}", keyName));
        } else {
            const std::string previousPath = it->second;
            ctx.messages(fmt::format("Got previously published path {} : {}", keyName, previousPath));
            ctx.messages(fmt::format("Removing previous root folder {}", rootFolder));
            if (auto r = content.filesRm(rootFolder); !r) {
                ctx.errors(fmt::format("Failed to remove previous root folder {}: {}", rootFolder, r.error()));
                return std::nullopt;
            }
            ctx.messages(fmt::format("Removed previous root folder {}", rootFolder));
            if (interrupted()) return std::nullopt;
            ctx.messages(fmt::format("Copying root folder {} to {}", previousPath, rootFolder));
            if (auto r = content.filesCp(previousPath, rootFolder); !r) {
                ctx.errors(fmt::format("Failed to copy root folder {} to {}: {}", previousPath, rootFolder, r.error()));
                return std::nullopt;
            }
            ctx.messages(fmt::format("Copied root folder {} to {}", previousPath, rootFolder));
        }
    }
    if (interrupted()) return std::nullopt;

    const std::string fullInPath = rootFolder + inPath;
    const std::string parentInPath = parentOfInPath(fullInPath, currentPlatform());
    ctx.messages(fmt::format("Creating parent {}", parentInPath));
    if (auto r = content.filesMkdir(parentInPath); !r) {
        ctx.errors(fmt::format("Failed to create new folder: {}", r.error()));
        return std::nullopt;
    }
    ctx.messages(fmt::format("Created parent {}", parentInPath));
    if (interrupted()) return std::nullopt;

    ctx.messages(fmt::format("Removing previous {} if present", fullInPath));
    if (auto r = content.filesRm(fullInPath); !r) {
        ctx.errors(fmt::format("Failed to remove previous {}: {}", fullInPath, r.error()));
        return std::nullopt;
    }
    if (interrupted()) return std::nullopt;

    ctx.messages(fmt::format("Putting {} -> {}", addPath, fullInPath));
    if (auto r = content.filesCp(addPath, fullInPath); !r) {
        ctx.errors(fmt::format("Failed to copy files: {}", r.error()));
        return std::nullopt;
    }
    ctx.messages(fmt::format("Put {} -> {}", addPath, fullInPath));
    if (interrupted()) return std::nullopt;

    ctx.messages(fmt::format("Getting root folder CID of {}", rootFolder));
    auto rootHash = content.filesStat(rootFolder);
    if (!rootHash) {
        ctx.errors(fmt::format("Failed to get root folder CID: {}", rootHash.error()));
        return std::nullopt;
    }
    if (rootHash->empty()) {
        ctx.errors(fmt::format("Failed to get root folder CID: {} : The Hash is empty", rootFolder));
        return std::nullopt;
    }
    const std::string newRootPath = "/ipfs/" + *rootHash;
    ctx.messages(fmt::format("Got root folder CID {} : {}", rootFolder, newRootPath));
    if (interrupted()) return std::nullopt;

    // From here the folder is removed by this step alone: a failed removal is not tried again.
    staged = false;
    if (auto r = content.filesRm(rootFolder); !r) {
        ctx.errors(fmt::format("Failed to remove root folder: {}", r.error()));
        return std::nullopt;
    }
    return newRootPath;
}

}  // namespace

void ipfsPublishAdd(ProcessCommandContext& ctx, const std::string& keyName, const std::string& inPathArg,
                    const std::string& addPathArg) {
    // A place without a leading "/" is taken from the tree's root as well, so that the content never
    // lands beside the staging folder.
    const std::string inPath = normalizeInPath(inPathArg);

    auto start = startPublish(ctx, keyName, addPathArg);
    if (!start) return;
    ContentClient& content = *start->content;
    const std::string addPath = start->publishPath;
    const std::string rootFolder = stagingRootFolder(keyName);

    std::optional<std::string> newRootPath;
    {
        // From the staging folder's creation to its removal an interrupt does not end the tool at once:
        // the run removes the staging folder, publishes nothing and only then ends by the signal.
        InterruptScope scope;
        scope.setLeftovers({fmt::format("MFS folder {}", rootFolder)});
        bool staged = false;
        newRootPath = stageNewTree(ctx, content, keyName, rootFolder, inPath, addPath, staged);
        if (const int sig = interruptSignal()) {
            if (staged) {
                ctx.messages(fmt::format("Removing root folder {}", rootFolder));
                if (auto r = content.filesRm(rootFolder); !r) {
                    ctx.errors(fmt::format("Failed to remove root folder: {}", r.error()));
                } else {
                    scope.setLeftovers({});
                    ctx.messages(fmt::format("Removed root folder {}", rootFolder));
                }
            }
            ctx.errors(interruptedLine(sig));
            return;
        }
        // A step that failed after the staging folder exists: remove it (files/rm with force), so that no
        // half-built tree stays in the node's MFS for a later run to publish. A failed removal is one more line.
        if (!newRootPath && staged) {
            if (auto r = content.filesRm(rootFolder); !r) {
                ctx.errors(fmt::format("Failed to remove root folder: {}", r.error()));
            }
        }
    }
    if (!newRootPath) return;

    auto ipfsPath = parseIpfsPath(*newRootPath);
    if (!ipfsPath) {
        ctx.errors(ipfsPath.error());
        return;
    }
    const std::string ipnsPath = keyPathText(start->key);
    ctx.messages(fmt::format("Publishing {} {} -> {}", keyName, ipnsPath, *newRootPath));
    if (auto r = start->rpc.namePublish(*ipfsPath, keyName); !r) {
        ctx.errors(r.error());
        return;
    }
    ctx.messages(fmt::format("Published {} {} -> {}", keyName, ipnsPath, *newRootPath));

    recordPublishedPath(ctx, keyName, *newRootPath);
}

}  // namespace orvane
