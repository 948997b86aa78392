#pragma once
#include <optional>
#include <string>
#include <vector>

#include "commands/command_context.hpp"

namespace orvane {

void findK8sURLsPrint(ProcessCommandContext& ctx);
// The URLs of every ingress rule host, or nothing after the failure has been reported.
std::optional<std::vector<std::string>> findK8sURLs(ProcessCommandContext& ctx);
void rsyncPVC(ProcessCommandContext& ctx, const std::string& namespace_, const std::string& pvcName,
              const std::string& srcPath, const std::string& dstPath);

}  // namespace orvane
