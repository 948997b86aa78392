// ipfs publish add: stages the key's previously published tree in the node's mutable file system, puts
// the new content at its place, and publishes the new tree under the same key.
#include <fmt/format.h>

#include "commands.hpp"
#include "ipfs/ipfs_path.hpp"
#include "ipfs/publish_steps.hpp"
#include "state/state_files.hpp"

namespace orvane {

namespace {

// A run that stops after the staging folder exists removes it again (files/rm with force), so that no
// half-built tree stays in the node's MFS for a later run to publish. A failed removal is one more error line.
class StagingFolderCleanup {
public:
    // Keeps references to ctx and content. It is declared after start in ipfsPublishAdd, so it is
    // destroyed before the client it uses.
    StagingFolderCleanup(ProcessCommandContext& ctx, ContentClient& content, std::string rootFolder)
        : ctx_(ctx), content_(content), rootFolder_(std::move(rootFolder)) {}
    StagingFolderCleanup(const StagingFolderCleanup&) = delete;
    StagingFolderCleanup& operator=(const StagingFolderCleanup&) = delete;
    // Runs on every return after the staging folder was made, unless dismiss was called.
    ~StagingFolderCleanup() {
        if (!armed_) return;
        if (auto r = content_.filesRm(rootFolder_); !r) {
            ctx_.errors(fmt::format("Failed to remove root folder: {}", r.error()));
        }
    }
    void dismiss() { armed_ = false; }

private:
    ProcessCommandContext& ctx_;
    ContentClient& content_;
    std::string rootFolder_;
    bool armed_ = true;
};

}  // namespace

void ipfsPublishAdd(ProcessCommandContext& ctx, const std::string& keyName, const std::string& inPathArg,
                    const std::string& addPathArg) {
    // A place without a leading "/" is taken from the tree's root as well, so that the content never
    // lands beside the staging folder.
    const std::string inPath = normalizeInPath(inPathArg);

    auto start = startPublish(ctx, keyName, addPathArg);
    if (!start) return;
    ContentClient& content = *start->content;
    // addPath is the publish path that startPublish settled on, which may differ from addPathArg.
    const std::string addPath = start->publishPath;

    const std::string rootFolder = stagingRootFolder(keyName);
    ctx.messages(fmt::format("Creating root folder {}", rootFolder));
    if (auto r = content.filesMkdir(rootFolder); !r) {
        ctx.errors(fmt::format("Failed to create root folder {}: {}", rootFolder, r.error()));
        return;
    }
    ctx.messages(fmt::format("Created root folder {}", rootFolder));
    // Armed only once mkdir succeeded, so a failed mkdir never leads to a removal.
    StagingFolderCleanup cleanup(ctx, content, rootFolder);

    ctx.messages(fmt::format("Getting previously published path of {}", keyName));
    // A config that cannot be loaded is taken as no previous path: the run goes on and builds the
    // tree from an empty folder.
    auto previous = loadOrCreateIpfsConfig(ctx);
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
            // The empty folder just made is removed before the previous tree is copied to the same
            // path. If this removal fails, the armed cleanup tries the removal once more.
            if (auto r = content.filesRm(rootFolder); !r) {
                ctx.errors(fmt::format("Failed to remove previous root folder {}: {}", rootFolder, r.error()));
                return;
            }
            ctx.messages(fmt::format("Removed previous root folder {}", rootFolder));
            ctx.messages(fmt::format("Copying root folder {} to {}", previousPath, rootFolder));
            if (auto r = content.filesCp(previousPath, rootFolder); !r) {
                ctx.errors(fmt::format("Failed to copy root folder {} to {}: {}", previousPath, rootFolder, r.error()));
                return;
            }
            ctx.messages(fmt::format("Copied root folder {} to {}", previousPath, rootFolder));
        }
    }

    // Example: key "site" and place "docs/a" give inPath "/docs/a", rootFolder "/_orvane/site",
    // fullInPath "/_orvane/site/docs/a" and parent "/_orvane/site/docs". An empty place gives
    // fullInPath rootFolder and parent "/_orvane".
    const std::string fullInPath = rootFolder + inPath;
    const std::string parentInPath = parentOfInPath(fullInPath, currentPlatform());
    ctx.messages(fmt::format("Creating parent {}", parentInPath));
    // filesMkdir asks for parents, so the missing folders between rootFolder and the place are
    // made too.
    if (auto r = content.filesMkdir(parentInPath); !r) {
        ctx.errors(fmt::format("Failed to create new folder: {}", r.error()));
        return;
    }
    ctx.messages(fmt::format("Created parent {}", parentInPath));

    ctx.messages(fmt::format("Removing previous {} if present", fullInPath));
    // Whatever the previous tree held at the place is removed first, so the copy below replaces
    // it.
    if (auto r = content.filesRm(fullInPath); !r) {
        ctx.errors(fmt::format("Failed to remove previous {}: {}", fullInPath, r.error()));
        return;
    }

    ctx.messages(fmt::format("Putting {} -> {}", addPath, fullInPath));
    if (auto r = content.filesCp(addPath, fullInPath); !r) {
        ctx.errors(fmt::format("Failed to copy files: {}", r.error()));
        return;
    }
    ctx.messages(fmt::format("Put {} -> {}", addPath, fullInPath));

    ctx.messages(fmt::format("Getting root folder CID of {}", rootFolder));
    // filesStat gives "" when the reply has no Hash or a null one, and the check below turns that
    // into an error.
    auto rootHash = content.filesStat(rootFolder);
    if (!rootHash) {
        ctx.errors(fmt::format("Failed to get root folder CID: {}", rootHash.error()));
        return;
    }
    if (rootHash->empty()) {
        ctx.errors(fmt::format("Failed to get root folder CID: {} : The Hash is empty", rootFolder));
        return;
    }
    const std::string newRootPath = "/ipfs/" + *rootHash;
    ctx.messages(fmt::format("Got root folder CID {} : {}", rootFolder, newRootPath));

    // Dismissed before the explicit removal, so a failed removal is reported once and the run
    // stops before anything is published.
    cleanup.dismiss();
    if (auto r = content.filesRm(rootFolder); !r) {
        ctx.errors(fmt::format("Failed to remove root folder: {}", r.error()));
        return;
    }

    // The CID is checked here before it is sent to name/publish.
    auto ipfsPath = parseIpfsPath(newRootPath);
    if (!ipfsPath) {
        ctx.errors(ipfsPath.error());
        return;
    }
    const std::string ipnsPath = keyPathText(start->key);
    ctx.messages(fmt::format("Publishing {} {} -> {}", keyName, ipnsPath, newRootPath));
    if (auto r = start->rpc.namePublish(*ipfsPath, keyName); !r) {
        ctx.errors(r.error());
        return;
    }
    ctx.messages(fmt::format("Published {} {} -> {}", keyName, ipnsPath, newRootPath));

    // Recorded only after the publish succeeded; the next run copies its tree from this path.
    recordPublishedPath(ctx, keyName, newRootPath);
}

}  // namespace orvane
