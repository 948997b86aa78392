#pragma once
#include <cstddef>
#include <functional>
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
std::vector<std::string> urlsFromHosts(std::vector<std::string> hosts);

// Items a page of the Ingress list. Every page is paced like any request (bursts of 10, then 5 a second),
// so the page is large: clusters of up to 100,000 Ingresses are listed inside the burst without a wait, and
// beyond that the server takes longer to send a page than the pacing asks between two. Pages are read as
// they arrive and only their hosts kept, so the size costs the tool no memory.
inline constexpr size_t INGRESS_PAGE_SIZE = 10000;

// A positive whole number in this environment variable replaces INGRESS_PAGE_SIZE (the tests make pages small).
inline constexpr const char* INGRESS_PAGE_SIZE_ENV = "ORVANE_K8S_LIST_PAGE_SIZE";

// The page size for the variable's value (absent, empty or not a positive number: INGRESS_PAGE_SIZE).
size_t ingressPageSize(const std::optional<std::string>& setting);

// Fetches one page of the Ingress list: at most limit items from where the continue token points ("" for
// the first page).
using IngressPageFetch = std::function<ApiResult<IngressHostPage>(const std::string& continueToken, size_t limit)>;

// Lists every Ingress page by page and gives the hosts of all pages in the order of the replies. When the
// server no longer knows a continue token (410, reason "Expired"), the list starts over once from the first
// page, the hosts read so far dropped; any other failure, or a second expiry, is the result.
ApiResult<std::vector<std::string>> listIngressHosts(const IngressPageFetch& fetch, size_t limit);

}  // namespace orvane
