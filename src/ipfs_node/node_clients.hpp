#pragma once
// The tool's two clients of the IPFS node: the RPC client (keys, name publishing) and the content client
// (adds and the mutable file system).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/sink.hpp"
#include "base/unique_fd.hpp"
#include "ipfs_node/key_record.hpp"
#include "ipfs_node/node_http.hpp"
#include "ipfs_node/upload_body.hpp"
#include "base/platform.hpp"

namespace orvane {

// Where the requests of a client go.
struct NodeEndpoint {
    std::string baseAddress;  // "http://127.0.0.1:5001", "https://...", or "unix"
    std::string unixSocket;   // the local socket for "unix"
};

// The RPC client's endpoint for an address text, or the parser's / host rule's message.
tl::expected<NodeEndpoint, std::string> rpcEndpointFor(const std::string& ipfsApi, Platform platform);
// The content client's endpoint: the host of a multiaddr (plain http), else the text unchanged.
NodeEndpoint contentEndpointFor(const std::string& ipfsApi, Platform platform);
// The URL of a command: "http://" is put in front of an address that does not begin with "http".
std::string nodeCommandUrl(const NodeEndpoint& endpoint, const std::string& command, const std::string& query);

// The RPC client's operations, as the ipfs commands use them (a test gives them a recording fake).
class NodeRpc {
public:
    virtual ~NodeRpc() = default;
    virtual tl::expected<std::vector<KeyRecord>, std::string> keyList() const = 0;
    virtual tl::expected<KeyRecord, std::string> keyGen(const std::string& name) const = 0;
    // Gives the IPNS name of the reply.
    virtual tl::expected<std::string, std::string> namePublish(const std::string& ipfsPath,
                                                               const std::string& keyName) const = 0;
};

// The content client's operations, as the ipfs commands use them.
class NodeContent {
public:
    virtual ~NodeContent() = default;
    // Adds one opened file (path names it in error texts); gives the CID text of the reply's first object.
    virtual tl::expected<std::string, std::string> addFile(UniqueFd fd, const std::string& path) = 0;
    // Adds a folder tree; gives the CID text of the reply's last object. With totals, onProgress hears how
    // far the upload has come while it is sent.
    virtual tl::expected<std::string, std::string> addFolder(const std::string& localPath,
                                                             std::optional<UploadTotals> totals = std::nullopt,
                                                             UploadProgressFn onProgress = nullptr) = 0;
    virtual tl::expected<void, std::string> filesMkdir(const std::string& path) = 0;
    virtual tl::expected<void, std::string> filesRm(const std::string& path) = 0;
    virtual tl::expected<void, std::string> filesCp(const std::string& from, const std::string& to) = 0;
    // The Hash of the stat reply.
    virtual tl::expected<std::string, std::string> filesStat(const std::string& path) = 0;
};

class RpcClient final : public NodeRpc {
public:
    // warnings receives the node's warning lines that come with a failed reply, before the failure is given back;
    // every request goes through step.
    RpcClient(NodeEndpoint endpoint, Sink warnings, RequestStep step = performNodeRequest)
        : endpoint_(std::move(endpoint)), warnings_(std::move(warnings)), step_(std::move(step)) {}
    const NodeEndpoint& endpoint() const { return endpoint_; }
    tl::expected<std::vector<KeyRecord>, std::string> keyList() const override;
    tl::expected<KeyRecord, std::string> keyGen(const std::string& name) const override;
    tl::expected<std::string, std::string> namePublish(const std::string& ipfsPath,
                                                       const std::string& keyName) const override;

private:
    tl::expected<std::string, std::string> request(const std::string& command, const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& options) const;
    NodeEndpoint endpoint_;
    Sink warnings_;
    RequestStep step_;
};

// The RPC client for the node's API address (IPFS_API or the node's "api" file), or why it cannot be had.
tl::expected<RpcClient, std::string> getIpfsClient(const std::string& ipfsApi, Sink warnings);

class ContentClient final : public NodeContent {
public:
    // warnings and step: as for RpcClient.
    ContentClient(const std::string& ipfsApi, Sink warnings, RequestStep step = performNodeRequest);
    tl::expected<std::string, std::string> addFile(UniqueFd fd, const std::string& path) override;
    tl::expected<std::string, std::string> addFolder(const std::string& localPath,
                                                     std::optional<UploadTotals> totals = std::nullopt,
                                                     UploadProgressFn onProgress = nullptr) override;
    tl::expected<void, std::string> filesMkdir(const std::string& path) override;
    tl::expected<void, std::string> filesRm(const std::string& path) override;
    tl::expected<void, std::string> filesCp(const std::string& from, const std::string& to) override;
    tl::expected<std::string, std::string> filesStat(const std::string& path) override;

private:
    // Whether absolute paths go query-escaped in "Abspath-Encoded" (node 0.23.0-dev and later).
    tl::expected<bool, std::string> absPathEncoded();
    // Sends a command; the body of a successful reply goes to onBody.
    tl::expected<void, std::string> request(const std::string& command, const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& options,
                                            const NodeBodySink& onBody, UploadSource* body = nullptr,
                                            std::vector<std::string> headers = {});
    tl::expected<std::string, std::string> upload(UploadSource& body, const std::string& boundary, bool folder);

    NodeEndpoint endpoint_;
    Sink warnings_;
    RequestStep step_;
    std::mutex versionMutex_;
    std::optional<bool> absPathEncoded_;
};

}  // namespace orvane
