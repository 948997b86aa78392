#pragma once
#include <optional>
#include <string>

#include "commands/command_context.hpp"
#include "ipfs_node/key_record.hpp"

namespace orvane {

void ipfsKeyList(ProcessCommandContext& ctx);
// The new key, or nothing after the failure has been reported.
std::optional<KeyRecord> ipfsKeyGenerate(ProcessCommandContext& ctx, const std::string& name);
void ipfsPublishSaved(ProcessCommandContext& ctx);
void ipfsPublish(ProcessCommandContext& ctx, const std::string& keyName, const std::string& publishPath);
void ipfsPublishAdd(ProcessCommandContext& ctx, const std::string& keyName, const std::string& inPath,
                    const std::string& addPath);

}  // namespace orvane
