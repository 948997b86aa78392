#pragma once
// The steps that publish and publish-add share: connection, key lookup (or creation), content add and the
// publish itself.
#include <memory>
#include <optional>
#include <string>

#include "commands/command_context.hpp"
#include "commands/ipfs/node_access.hpp"
#include "ipfs_node/key_record.hpp"
#include "state/state_files.hpp"

namespace orvane {

struct PublishStart {
    std::unique_ptr<NodeRpc> rpc;
    std::unique_ptr<NodeContent> content;
    KeyRecord key;
    std::string publishPath;  // always an "/ipfs/" path
};

// Writes the progress and error lines of these steps; nothing when the command must stop.
std::optional<PublishStart> startPublish(ProcessCommandContext& ctx, const NodeConnector& node,
                                         const std::string& keyName, const std::string& publishPath);

// Publishes publishPath (an "/ipfs/" path) under the start's key, between its two progress lines; false
// after the failure was written.
bool publishUnderKey(ProcessCommandContext& ctx, const PublishStart& start, const std::string& keyName,
                     const std::string& publishPath);

// Takes the lock of keyName in the configuration folder (see NameLock), held by a publish or a publish-add
// from before the key lookup to after the state file's update, so that two runs on one key take turns:
// neither builds on a tree, or publishes over a name, that the other is about to replace. A wait for
// another run writes "Waiting for another run on key %s". Check held() on the result: false after the
// failure was written.
NameLock lockKey(ProcessCommandContext& ctx, const std::string& keyName);

// Sets the key's entry in the state file, under the state lock, from the load to the end of the save.
void recordPublishedPath(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath);

}  // namespace orvane
