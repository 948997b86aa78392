// The ipfs family: key list and generate, publish, and the re-publish of every saved key.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/file_io.hpp"
#include "base/map_utils.hpp"
#include "base/go_quote.hpp"
#include "base/sys/files.hpp"
#include "base/sys/system.hpp"
#include "base/sys/terminal.hpp"
#include "base/terminal_lines.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "commands/ipfs/ipfs_commands.hpp"
#include "commands/ipfs/publish_steps.hpp"
#include "ipfs_node/ipfs_path.hpp"
#include "ipfs_node/node_clients.hpp"
#include "ipfs_node/upload_body.hpp"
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

// Whether text is UTF-8 throughout.
bool isUtf8(std::string_view text) {
    for (size_t i = 0, len = 1; i < text.size(); i += len) {
        if (decodeUtf8(text, i, len) < 0) return false;
    }
    return true;
}

}  // namespace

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
    // The node's replies carry a name as JSON text, where bytes that are not UTF-8 come back replaced, and
    // so does the state file: a key of such a name could be made but never found again by its name.
    if (!isUtf8(name)) {
        ctx.errors(fmt::format("invalid key name {}: not valid UTF-8", goQuote(name)));
        return std::nullopt;
    }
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
    if (!sys::isTerminal(sys::StandardStream::Error)) return content.addFolder(path);
    auto totals = measureUploadTree(path);
    if (!totals) return content.addFolder(path);
    auto cid = content.addFolder(path, *totals, [](const UploadProgress& p) { setStatusLine(uploadProgressText(p)); });
    clearStatusLine();
    return cid;
}

// The key named keyName, from the node's list or else newly generated; nothing after the failure was written.
// A failed listing is reported and the key is then created.
std::optional<KeyRecord> findOrGenerateKey(ProcessCommandContext& ctx, const RpcClient& rpc,
                                           const std::string& keyName) {
    if (auto listed = rpc.keyList()) {
        for (auto& k : *listed) {
            if (k.name == keyName) return std::move(k);
        }
    } else {
        ctx.errors(listed.error());
    }
    return ipfsKeyGenerate(ctx, keyName);
}

// Opens the file to add for reading. Only a regular file is added (a link is followed): a FIFO would hang
// the open or the read, a device such as /dev/zero would never end. They are refused as inside a folder,
// before anything is opened for reading. st is what lstat found at path.
tl::expected<UniqueFd, std::string> openFileToAdd(const std::string& path, sys::FileStatus st) {
    if (st.isSymlink()) {
        if (auto target = sys::statPath(path)) st = *target;
    }
    if (!st.isRegular() && !st.isFolder() && !st.isSymlink()) {
        return tl::unexpected(unrecognizedFileTypeText(path, st.mode));
    }
    auto fd = sys::openForReading(path, true);
    if (!fd) return tl::unexpected(fileErrorText("open", path, fd.error()));
    // The path may have been replaced since the look-up: check what was opened.
    auto opened = sys::statFd(fd->get());
    if (opened && !opened->isRegular() && !opened->isFolder()) {
        return tl::unexpected(unrecognizedFileTypeText(path, opened->mode));
    }
    (void)sys::makeBlocking(fd->get());
    return std::move(*fd);
}

// Adds the local file or folder at path to the node; gives the CID text.
tl::expected<std::string, std::string> addLocalContent(ContentClient& content, const std::string& path) {
    auto st = sys::lstatPath(path);
    if (!st) return tl::unexpected(fileErrorText("lstat", path, st.error()));
    if (st->isFolder()) return addFolderShowingProgress(content, path);
    auto fd = openFileToAdd(path, *st);
    if (!fd) return tl::unexpected(fd.error());
    return content.addFile(std::move(*fd), path);
}

}  // namespace

std::optional<PublishStart> startPublish(ProcessCommandContext& ctx, const std::string& keyName,
                                         const std::string& publishPath) {
    // Connection: neither client contacts the node yet.
    auto rpc = nodeClient(ctx);
    if (!rpc) return std::nullopt;
    auto content = std::make_unique<ContentClient>(ctx.ipfsApi, ctx.messages);

    auto key = findOrGenerateKey(ctx, *rpc, keyName);
    if (!key) return std::nullopt;

    // Content add, unless the path names content on the node already.
    std::string path = publishPath;
    if (!isIpfsContentPath(path)) {
        ctx.messages(fmt::format("Adding {}", publishPath));
        auto cid = addLocalContent(*content, publishPath);
        if (!cid) {
            ctx.errors(cid.error());
            return std::nullopt;
        }
        ctx.messages(fmt::format("Added {} /ipfs/{}", publishPath, *cid));
        path = "/ipfs/" + *cid;
    }
    return PublishStart{std::move(*rpc), std::move(content), std::move(*key), std::move(path)};
}

bool publishUnderKey(ProcessCommandContext& ctx, const PublishStart& start, const std::string& keyName,
                     const std::string& publishPath) {
    auto ipfsPath = parseIpfsPath(publishPath);
    if (!ipfsPath) {
        ctx.errors(ipfsPath.error());
        return false;
    }
    const std::string ipnsPath = keyPathText(start.key);
    ctx.messages(fmt::format("Publishing {} {} -> {}", keyName, ipnsPath, publishPath));
    if (auto published = start.rpc.namePublish(*ipfsPath, keyName); !published) {
        ctx.errors(published.error());
        return false;
    }
    ctx.messages(fmt::format("Published {} {} -> {}", keyName, ipnsPath, publishPath));
    return true;
}

NameLock lockKey(ProcessCommandContext& ctx, const std::string& keyName) {
    return NameLock(ctx.stateFolder(), "ipfs-key", keyName,
                    [&] { ctx.messages(fmt::format("Waiting for another run on key {}", keyName)); });
}

void recordPublishedPath(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath) {
    updateStateFile(ctx.stateFolder(), [&](IpfsConfig& config) {
        auto map = initializeMapIfNeeded(std::move(config.PublishPathByKeyName));
        map[keyName] = publishPath;
        config.PublishPathByKeyName = std::move(map);
    });
}

namespace {

// The publish of ipfsPublish, with the key's lock held.
void publishHoldingKeyLock(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath) {
    auto start = startPublish(ctx, keyName, publishPath);
    if (!start) return;
    if (!publishUnderKey(ctx, *start, keyName, start->publishPath)) return;
    recordPublishedPath(ctx, keyName, start->publishPath);
}

// How many publishes of a re-publish run at once: at most 16, fewer when the limit on open descriptors is
// low. A publish holds up to six at a time (its connection to the node, the key's lock, the state folder's
// lock, the state file, the temporary file of its save and the folder it syncs); ten are kept for the rest
// of the tool.
size_t republishWorkers() {
    constexpr size_t MAX_WORKERS = 16;
    constexpr size_t PER_PUBLISH = 6;
    constexpr size_t RESERVED = 10;
    const auto limit = sys::openFileLimit();
    if (!limit) return MAX_WORKERS;
    if (*limit < RESERVED + PER_PUBLISH) return 1;
    return std::min(MAX_WORKERS, (*limit - RESERVED) / PER_PUBLISH);
}

// The path that ipfs.json holds for keyName now, or loaded (what the re-publish read at its start) when the
// file or the entry cannot be read now. Another run may have published under the key since the re-publish
// read the file; publishing the older path would take that run's content off the key again.
std::string currentSavedPath(const ProcessCommandContext& ctx, const std::string& keyName, const std::string& loaded) {
    const StateFolder quiet{ctx.configDirectory, [](const std::string&) {}};
    auto config = loadOrCreateIpfsConfig(quiet);
    if (!config || config->loadedFromUnreadableFile || !config->PublishPathByKeyName) return loaded;
    auto it = config->PublishPathByKeyName->find(keyName);
    return it == config->PublishPathByKeyName->end() ? loaded : it->second;
}

}  // namespace

void ipfsPublish(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath) {
    const NameLock lock = lockKey(ctx, keyName);
    if (!lock.held()) return;
    publishHoldingKeyLock(ctx, keyName, publishPath);
}

void ipfsPublishSaved(ProcessCommandContext& ctx) {
    auto config = loadOrCreateIpfsConfig(ctx.stateFolder());
    if (!config || !config->PublishPathByKeyName) return;
    const std::vector<std::pair<std::string, std::string>> entries(config->PublishPathByKeyName->begin(),
                                                                   config->PublishPathByKeyName->end());
    // A bounded number of workers take the keys in turn, so that many keys do not run the tool out of
    // descriptors (or threads) with as many connections at once.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < entries.size(); i = next++) {
            const auto& [keyName, loaded] = entries[i];
            const NameLock lock = lockKey(ctx, keyName);
            if (!lock.held()) continue;
            publishHoldingKeyLock(ctx, keyName, currentSavedPath(ctx, keyName, loaded));
        }
    };
    std::vector<std::thread> workers;
    const size_t wanted = std::min(entries.size(), republishWorkers());
    workers.reserve(wanted);
    for (size_t i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the workers that started take every key; with none, this thread does
        }
    }
    if (workers.empty()) work();
    for (auto& w : workers) w.join();
}

}  // namespace orvane
