#pragma once
#include <optional>
#include <string>
#include <vector>

#include "commands/command_context.hpp"
#include "kube/cluster_connection.hpp"
#include "kube/objects.hpp"
#include "kube/kube_client.hpp"

namespace orvane {

// The API client and the connection settings it was built from (the port forward opens its own
// upgraded connection with them).
struct ClusterAccess {
    KubeClient kube;
    ClusterConnection connection;
};

// Loads the kubeconfig at ctx.kubeConfigFile (its current context) and builds the client; nothing after
// the failure has been reported.
std::optional<ClusterAccess> openClusterAccess(ProcessCommandContext& ctx);

// The URLs of the ingresses' rule hosts: hosts in byte order, each as "http://" then "https://".
std::vector<std::string> urlsFromIngresses(const std::vector<Ingress>& ingresses);

}  // namespace orvane
