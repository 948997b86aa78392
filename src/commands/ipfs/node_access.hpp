#pragma once
// How the ipfs commands reach the node: the two clients, built per call from the node's API address. The
// tool's connector builds the real clients; a unit test hands the commands a recording fake instead.
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "base/sink.hpp"
#include "ipfs_node/node_clients.hpp"

namespace orvane {

class NodeConnector {
public:
    virtual ~NodeConnector() = default;
    // The RPC client for the address, or the parser's or the host rule's message. Sends no request.
    virtual tl::expected<std::unique_ptr<NodeRpc>, std::string> rpcClient(const std::string& ipfsApi,
                                                                          const Sink& warnings) const = 0;
    // The content client for the address. Sends no request.
    virtual std::unique_ptr<NodeContent> contentClient(const std::string& ipfsApi, const Sink& warnings) const = 0;
};

// The connector of the tool: RpcClient and ContentClient over HTTP.
const NodeConnector& nodeConnector();

}  // namespace orvane
