#pragma once
#include <optional>
#include <string>

#include "commands/command_context.hpp"
#include "commands/ipfs/node_access.hpp"
#include "ipfs_node/key_record.hpp"

namespace orvane {

// Each command reaches the node through node (the tool's connector unless given).
void ipfsKeyList(ProcessCommandContext& ctx, const NodeConnector& node = nodeConnector());
// The new key, or nothing after the failure has been reported.
std::optional<KeyRecord> ipfsKeyGenerate(ProcessCommandContext& ctx, const std::string& name,
                                         const NodeConnector& node = nodeConnector());
void ipfsPublishSaved(ProcessCommandContext& ctx, const NodeConnector& node = nodeConnector());
void ipfsPublish(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath,
                 const NodeConnector& node = nodeConnector());
void ipfsPublishAdd(ProcessCommandContext& ctx, const std::string& keyName, const std::string& inPath,
                    const std::string& addPath, const NodeConnector& node = nodeConnector());

}  // namespace orvane
