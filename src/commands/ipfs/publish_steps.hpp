#pragma once
// The steps that publish and publish-add share: connection, key lookup (or creation), content add and the
// publish itself.
#include <memory>
#include <optional>
#include <string>

#include "commands/command_context.hpp"
#include "ipfs_node/key_record.hpp"
#include "ipfs_node/node_clients.hpp"

namespace orvane {

struct PublishStart {
    RpcClient rpc;
    std::unique_ptr<ContentClient> content;
    KeyRecord key;
    std::string publishPath;  // always an "/ipfs/" path
};

// Writes the progress and error lines of these steps; nothing when the command must stop.
std::optional<PublishStart> startPublish(ProcessCommandContext& ctx, const std::string& keyName,
                                         const std::string& publishPath);

// Publishes publishPath (an "/ipfs/" path) under the start's key, between its two progress lines; false
// after the failure was written.
bool publishUnderKey(ProcessCommandContext& ctx, const PublishStart& start, const std::string& keyName,
                     const std::string& publishPath);

// Sets the key's entry in the state file, under the state lock, from the load to the end of the save.
void recordPublishedPath(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath);

}  // namespace orvane
