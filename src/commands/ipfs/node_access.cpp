/*
 * Builds the HTTP clients for the ipfs commands: one shared connector wraps getIpfsClient's RPC
 * client and a new ContentClient behind the NodeConnector interface, so callers hold them only as
 * NodeRpc and NodeContent.
 */
#include "commands/ipfs/node_access.hpp"

namespace orvane {

namespace {

class HttpNodeConnector final : public NodeConnector {
public:
    tl::expected<std::unique_ptr<NodeRpc>, std::string> rpcClient(const std::string& ipfsApi,
                                                                  const Sink& warnings) const override {
        auto client = getIpfsClient(ipfsApi, warnings);
        if (!client) return tl::unexpected(client.error());
        return std::make_unique<RpcClient>(std::move(*client));
    }
    std::unique_ptr<NodeContent> contentClient(const std::string& ipfsApi, const Sink& warnings) const override {
        return std::make_unique<ContentClient>(ipfsApi, warnings);
    }
};

}  // namespace

const NodeConnector& nodeConnector() {
    // A function-local static, built on the first call and kept to program end, so every caller
    // gets the same connector.
    static const HttpNodeConnector connector;
    return connector;
}

}  // namespace orvane
