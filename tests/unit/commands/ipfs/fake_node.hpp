#pragma once
// A recording fake of the IPFS node as the ipfs commands reach it: every operation is written down as one
// line ("files/rm /_orvane/site"), and an operation whose line is listed in failures fails with that text,
// each time it comes; listed with " #<n>" after the line, only the n-th time.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/ipfs/node_access.hpp"
#include "state/state_files.hpp"
#include "test_helpers.hpp"

namespace orvane::testing {

// Content identifiers the node hands out (valid CIDs, so that the paths built from them parse).
inline const std::string CID_ADDED = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
inline const std::string CID_ROOT = "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi";
inline const std::string CID_PREVIOUS = "bafybeiaha4dqobyha4dqobyha4dqobyha4dqobyha4dqobyha4dqobyha4";

// A key of the node: a peer ID of 34 bytes (a sha2-256 multihash).
inline KeyRecord nodeKey(const std::string& name, char fill = 'k') {
    return KeyRecord{name, std::string("\x12\x20", 2) + std::string(32, fill)};
}

class FakeNode final : public NodeConnector {
public:
    std::vector<KeyRecord> keys;                  // what key/list gives
    std::map<std::string, std::string> failures;  // operation line -> error text
    std::optional<std::string> addressProblem;    // set: no RPC client, with this text
    std::string statHash = CID_ROOT;              // the Hash of files/stat

    // The operations in the order they came (guarded: the re-publish calls from several threads).
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    tl::expected<std::unique_ptr<NodeRpc>, std::string> rpcClient(const std::string&, const Sink&) const override {
        if (addressProblem) return tl::unexpected(*addressProblem);
        return std::make_unique<Rpc>(*self_);
    }
    std::unique_ptr<NodeContent> contentClient(const std::string&, const Sink&) const override {
        return std::make_unique<Content>(*self_);
    }

private:
    // Writes the operation down; its failure, if the test listed one.
    std::optional<std::string> record(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        const auto times = std::count(calls_.begin(), calls_.end(), call);
        for (const std::string& key : {call, fmt::format("{} #{}", call, times)}) {
            if (auto it = failures.find(key); it != failures.end()) return it->second;
        }
        return std::nullopt;
    }

    struct Rpc final : NodeRpc {
        FakeNode& node;
        explicit Rpc(FakeNode& n) : node(n) {}
        tl::expected<std::vector<KeyRecord>, std::string> keyList() const override {
            if (auto failed = node.record("key/list")) return tl::unexpected(*failed);
            return node.keys;
        }
        tl::expected<KeyRecord, std::string> keyGen(const std::string& name) const override {
            if (auto failed = node.record("key/gen " + name)) return tl::unexpected(*failed);
            return nodeKey(name, 'g');
        }
        tl::expected<std::string, std::string> namePublish(const std::string& ipfsPath,
                                                           const std::string& keyName) const override {
            if (auto failed = node.record(fmt::format("name/publish {} key={}", ipfsPath, keyName)))
                return tl::unexpected(*failed);
            return std::string("/ipns/name");
        }
    };

    struct Content final : NodeContent {
        FakeNode& node;
        explicit Content(FakeNode& n) : node(n) {}
        tl::expected<std::string, std::string> addFile(UniqueFd fd, const std::string& path) override {
            if (auto failed = node.record(fmt::format("add file {}{}", path, fd ? "" : " (not open)")))
                return tl::unexpected(*failed);
            return CID_ADDED;
        }
        tl::expected<std::string, std::string> addFolder(const std::string& localPath, std::optional<UploadTotals>,
                                                         UploadProgressFn) override {
            if (auto failed = node.record("add folder " + localPath)) return tl::unexpected(*failed);
            return CID_ADDED;
        }
        tl::expected<void, std::string> filesMkdir(const std::string& path) override {
            return done(node.record("files/mkdir " + path));
        }
        tl::expected<void, std::string> filesRm(const std::string& path) override {
            return done(node.record("files/rm " + path));
        }
        tl::expected<void, std::string> filesCp(const std::string& from, const std::string& to) override {
            return done(node.record(fmt::format("files/cp {} {}", from, to)));
        }
        tl::expected<std::string, std::string> filesStat(const std::string& path) override {
            if (auto failed = node.record("files/stat " + path)) return tl::unexpected(*failed);
            return node.statHash;
        }
        static tl::expected<void, std::string> done(const std::optional<std::string>& failed) {
            if (failed) return tl::unexpected(*failed);
            return {};
        }
    };

    FakeNode* const self_ = this;  // the clients record through it, also when reached from a const call
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// One run of an ipfs command: a recording context whose configuration folder is a fresh folder, and the node.
struct IpfsRun {
    TempDir config{"orvane-ipfs"};
    RecordingContext rc;
    FakeNode node;

    IpfsRun() {
        rc.ctx.configDirectory = config.str();
        rc.ctx.ipfsApi = "/ip4/127.0.0.1/tcp/5001";
    }
    StateFolder folder() const {
        return {config.str(), [](const std::string& line) { ADD_FAILURE() << "state file: " << line; }};
    }
    // The map of ipfs.json as a later run reads it (absent when the file holds none).
    std::optional<std::map<std::string, std::string>> saved() const {
        return loadOrCreateIpfsConfig(folder())->PublishPathByKeyName;
    }
    void save(std::map<std::string, std::string> paths) const {
        saveIpfsConfig(folder(), IpfsConfig{std::move(paths), false});
    }
};

}  // namespace orvane::testing
