#pragma once
#include <optional>
#include <string>
#include <vector>

#include "commands/command_context.hpp"
#include "commands/k8s/cluster_access.hpp"

namespace orvane {

// Each command reaches the cluster and the programs it runs through access (the tool's unless given).
void findK8sURLsPrint(ProcessCommandContext& ctx, const K8sAccess& access = k8sAccess());
// The URLs of every ingress rule host, or nothing after the failure has been reported.
std::optional<std::vector<std::string>> findK8sURLs(ProcessCommandContext& ctx, const K8sAccess& access = k8sAccess());
void rsyncPVC(ProcessCommandContext& ctx, const std::string& namespace_, const std::string& pvcName,
              const std::string& srcPath, const std::string& dstPath, const K8sAccess& access = k8sAccess());

}  // namespace orvane
