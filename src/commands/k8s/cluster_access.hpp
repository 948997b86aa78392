#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "commands/command_context.hpp"
#include "commands/k8s/pod_wait.hpp"
#include "kube/objects.hpp"
#include "kube/kube_client.hpp"
#include "portforward/forwarder.hpp"

namespace orvane {

// A running port forward, as the copy sees it.
class ForwardedPort {
public:
    virtual ~ForwardedPort() = default;
    // The port listening on 127.0.0.1.
    virtual int localPort() const = 0;
    // The tool is about to end the forward itself (by deleting the pod): its loss is no longer reported.
    virtual void expectLoss() = 0;
};

// The operations on one cluster that the k8s commands use. The tool's is the API client with the
// connection settings it was built from (the port forward opens its own upgraded connection with them).
class ClusterApi {
public:
    virtual ~ClusterApi() = default;
    virtual ApiResult<IngressHostPage> listIngressHostPage(const std::string& continueToken, size_t limit) = 0;
    virtual ApiResult<std::vector<Pod>> listPods(const std::string& namespace_) = 0;
    virtual ApiResult<Pod> getPod(const std::string& namespace_, const std::string& name) = 0;
    virtual ApiResult<Pod> createPod(const Pod& pod) = 0;
    virtual ApiResult<void> deletePod(const std::string& namespace_, const std::string& name) = 0;
    virtual ApiResult<ConfigMap> createConfigMap(const ConfigMap& configMap) = 0;
    virtual ApiResult<ConfigMap> updateConfigMap(const ConfigMap& configMap) = 0;
    virtual ApiResult<void> deleteConfigMap(const std::string& namespace_, const std::string& name) = 0;
    // portForward of the port-forward layer to the pod: the running forward, or the failure's text, written
    // nowhere (the caller reports it).
    virtual tl::expected<std::unique_ptr<ForwardedPort>, std::string> forwardPort(
        const PortForwardSinks& sinks, const std::string& namespace_, const std::string& podName, int localPort,
        int remotePort, const PortForwardOptions& options) = 0;
};

// How the k8s commands reach what lies outside the tool: the cluster, the rsync program, the clock of the
// copy's waits and the draw of its local port. The tool's own (k8sAccess()) unless a test gives fakes.
struct K8sAccess {
    // The cluster of the kubeconfig file at the path (its current context), or the error text.
    std::function<tl::expected<std::unique_ptr<ClusterApi>, std::string>(const std::string& kubeConfigFile)>
        openCluster;
    // Runs a program and waits for it (runProgram).
    std::function<tl::expected<void, std::string>(const std::vector<std::string>& argv)> runProgram;
    // The wait for the copy pod and the pause for its SSH server.
    PodWaitClock clock;
    std::function<int()> drawLocalPort;
};

// The tool's: the API client, runProgram, the steady clock and drawLocalPort.
const K8sAccess& k8sAccess();

// The cluster of ctx.kubeConfigFile, or nothing after the failure has been reported.
std::unique_ptr<ClusterApi> openCluster(ProcessCommandContext& ctx, const K8sAccess& access);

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
