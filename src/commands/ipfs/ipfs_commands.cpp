// The ipfs family: key list and generate, publish, and the re-publish of every saved key.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "commands/ipfs/ipfs_commands.hpp"
#include "base/terminal_lines.hpp"
#include "base/file_io.hpp"
#include "ipfs_node/ipfs_path.hpp"
#include "ipfs_node/node_clients.hpp"
#include "commands/ipfs/publish_steps.hpp"
#include "ipfs_node/upload_body.hpp"
#include "base/map_utils.hpp"
#include "state/state_files.hpp"

namespace orvane {

namespace {

// The RPC client of the node, or nothing after the reason went to the error sink.
std::optional<RpcClient> nodeClient(const ProcessCommandContext& ctx) {
    auto client = getIpfsClient(ctx.ipfsApi, ctx.messages);
    if (!client) {
        ctx.errors(client.error());
        return std::nullopt;
    }
    return std::move(*client);
}

}  // namespace

std::string keyIdText(const KeyRecord& key) { return peerIdBase58(key.peerId); }
std::string keyPathText(const KeyRecord& key) { return "/ipns/" + peerIdCidBase36(key.peerId); }

void ipfsKeyList(ProcessCommandContext& ctx) {
    auto client = nodeClient(ctx);
    if (!client) return;
    auto keys = client->keyList();
    if (!keys) {
        ctx.errors(keys.error());
        return;
    }
    ctx.messages("Name ID Path");
    for (const auto& key : *keys) ctx.messages(fmt::format("{} {} {}", key.name, keyIdText(key), keyPathText(key)));
}

std::optional<KeyRecord> ipfsKeyGenerate(ProcessCommandContext& ctx, const std::string& name) {
    auto client = nodeClient(ctx);
    if (!client) return std::nullopt;
    ctx.messages(fmt::format("Generating key {}", name));
    auto key = client->keyGen(name);
    if (!key) {
        ctx.errors(key.error());
        return std::nullopt;
    }
    ctx.messages(fmt::format("Generated key {} {} {}", key->name, keyIdText(*key), keyPathText(*key)));
    return *key;
}

namespace {

// A folder upload can take minutes: on a terminal, one status line shows how far it has come. The totals
// are measured first, only then; a tree that cannot be measured is sent without the line (the upload
// itself reports what is wrong with it).
tl::expected<std::string, std::string> addFolderShowingProgress(ContentClient& content, const std::string& path) {
    if (::isatty(STDERR_FILENO) != 1) return content.addFolder(path);
    auto totals = measureUploadTree(path);
    if (!totals) return content.addFolder(path);
    auto cid = content.addFolder(path, *totals,
                                 [](const UploadProgress& p) { setStatusLine(uploadProgressText(p)); });
    clearStatusLine();
    return cid;
}

}  // namespace

std::optional<PublishStart> startPublish(ProcessCommandContext& ctx, const std::string& keyName,
                                         const std::string& publishPath) {
    // Connection: neither client contacts the node yet.
    auto rpc = nodeClient(ctx);
    if (!rpc) return std::nullopt;
    auto content = std::make_unique<ContentClient>(ctx.ipfsApi, ctx.messages);

    // Key lookup; a failed listing is reported and the key is then created.
    std::vector<KeyRecord> keys;
    if (auto listed = rpc->keyList()) {
        keys = std::move(*listed);
    } else {
        ctx.errors(listed.error());
    }
    std::optional<KeyRecord> key;
    for (const auto& k : keys) {
        if (k.name == keyName) {
            key = k;
            break;
        }
    }
    if (!key) {
        key = ipfsKeyGenerate(ctx, keyName);
        if (!key) return std::nullopt;
    }

    // Content add, unless the path names content on the node already.
    std::string path = publishPath;
    if (!isIpfsContentPath(path)) {
        ctx.messages(fmt::format("Adding {}", publishPath));
        struct stat st {};
        if (::lstat(publishPath.c_str(), &st) != 0) {
            ctx.errors(fileErrorText("lstat", publishPath, errno));
            return std::nullopt;
        }
        tl::expected<std::string, std::string> cid;
        if (S_ISDIR(st.st_mode)) {
            cid = addFolderShowingProgress(*content, publishPath);
        } else {
            // Only a regular file is added (a link is followed): a FIFO would hang the open or the read,
            // a device such as /dev/zero would never end. They are refused as inside a folder, before
            // anything is opened for reading.
            struct stat target {};
            if (S_ISLNK(st.st_mode) && ::stat(publishPath.c_str(), &target) == 0) st = target;
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
                ctx.errors(fmt::format("unrecognized file type for {}: {}", publishPath, fileModeText(st.st_mode)));
                return std::nullopt;
            }
            const int fd = ::open(publishPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) {
                ctx.errors(fileErrorText("open", publishPath, errno));
                return std::nullopt;
            }
            // The path may have been replaced since the look-up: check what was opened.
            struct stat opened {};
            if (::fstat(fd, &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) {
                ::close(fd);
                ctx.errors(fmt::format("unrecognized file type for {}: {}", publishPath, fileModeText(opened.st_mode)));
                return std::nullopt;
            }
            (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            cid = content->addFile(fd, publishPath);
        }
        if (!cid) {
            ctx.errors(cid.error());
            return std::nullopt;
        }
        ctx.messages(fmt::format("Added {} /ipfs/{}", publishPath, *cid));
        path = "/ipfs/" + *cid;
    }
    return PublishStart{std::move(*rpc), std::move(content), std::move(*key), std::move(path)};
}

void recordPublishedPath(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath) {
    StateFileLock lock(ctx.stateFolder(), IPFS_CONFIG_FILE);
    if (!lock.held()) return;
    auto config = loadOrCreateIpfsConfig(ctx.stateFolder());
    if (!config) return;
    auto map = initializeMapIfNeeded(std::move(config->PublishPathByKeyName));
    map[keyName] = publishPath;
    config->PublishPathByKeyName = std::move(map);
    saveIpfsConfig(ctx.stateFolder(), *config);
}

void ipfsPublish(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath) {
    auto start = startPublish(ctx, keyName, publishPath);
    if (!start) return;
    auto ipfsPath = parseIpfsPath(start->publishPath);
    if (!ipfsPath) {
        ctx.errors(ipfsPath.error());
        return;
    }
    const std::string ipnsPath = keyPathText(start->key);
    ctx.messages(fmt::format("Publishing {} {} -> {}", keyName, ipnsPath, start->publishPath));
    if (auto published = start->rpc.namePublish(*ipfsPath, keyName); !published) {
        ctx.errors(published.error());
        return;
    }
    ctx.messages(fmt::format("Published {} {} -> {}", keyName, ipnsPath, start->publishPath));
    recordPublishedPath(ctx, keyName, start->publishPath);
}

void ipfsPublishSaved(ProcessCommandContext& ctx) {
    auto config = loadOrCreateIpfsConfig(ctx.stateFolder());
    if (!config || !config->PublishPathByKeyName) return;
    std::vector<std::thread> tasks;
    tasks.reserve(config->PublishPathByKeyName->size());
    for (const auto& [keyName, path] : *config->PublishPathByKeyName) {
        try {
            tasks.emplace_back([&ctx, keyName = keyName, path = path] { ipfsPublish(ctx, keyName, path); });
        } catch (const std::system_error& e) {
            ctx.errors(fmt::format("Failed to start the publish of {}: {}", keyName, e.what()));
        }
    }
    for (auto& t : tasks) t.join();
}

}  // namespace orvane
