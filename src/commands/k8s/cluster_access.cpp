/*
 * Gives the k8s commands their real cluster access. openKubeCluster loads the kubeconfig's
 * connection, builds the API client, and wraps both in KubeCluster. KubeCluster passes each
 * ClusterApi call straight to that client and opens port forwards with the client's own connection
 * settings. k8sAccess bundles this opener with runProgram, the system wait clock and drawLocalPort
 * into one shared K8sAccess. openCluster calls whichever access it is given and writes any failure
 * to the error sink.
 */
#include "commands/k8s/cluster_access.hpp"

#include "base/process.hpp"
#include "kube/kubeconfig.hpp"

namespace orvane {

namespace {

// Adapts a PortForward to ForwardedPort, so the copy sees only the local port and the loss notice;
// the forward is owned by value and moved in.
class RunningForward final : public ForwardedPort {
public:
    explicit RunningForward(PortForward forward) : forward_(std::move(forward)) {}
    int localPort() const override { return forward_.localPort(); }
    void expectLoss() override { forward_.expectLoss(); }

private:
    PortForward forward_;
};

class KubeCluster final : public ClusterApi {
public:
    KubeCluster(KubeClient kube, ClusterConnection connection)
        : kube_(std::move(kube)), connection_(std::move(connection)) {}

    ApiResult<IngressHostPage> listIngressHostPage(const std::string& continueToken, size_t limit) override {
        return kube_.listIngressHostPage(continueToken, limit);
    }
    ApiResult<std::vector<Pod>> listPods(const std::string& namespace_) override { return kube_.listPods(namespace_); }
    ApiResult<Pod> getPod(const std::string& namespace_, const std::string& name) override {
        return kube_.getPod(namespace_, name);
    }
    ApiResult<Pod> createPod(const Pod& pod) override { return kube_.createPod(pod); }
    ApiResult<void> deletePod(const std::string& namespace_, const std::string& name) override {
        return kube_.deletePod(namespace_, name);
    }
    ApiResult<ConfigMap> createConfigMap(const ConfigMap& configMap) override {
        return kube_.createConfigMap(configMap);
    }
    ApiResult<ConfigMap> updateConfigMap(const ConfigMap& configMap) override {
        return kube_.updateConfigMap(configMap);
    }
    ApiResult<void> deleteConfigMap(const std::string& namespace_, const std::string& name) override {
        return kube_.deleteConfigMap(namespace_, name);
    }
    tl::expected<std::unique_ptr<ForwardedPort>, std::string> forwardPort(const PortForwardSinks& sinks,
                                                                          const std::string& namespace_,
                                                                          const std::string& podName, int localPort,
                                                                          int remotePort,
                                                                          const PortForwardOptions& options) override {
        auto forward = portForward(sinks, connection_, namespace_, podName, localPort, remotePort, options);
        if (!forward) return tl::unexpected(forward.error());
        return std::make_unique<RunningForward>(std::move(*forward));
    }

private:
    KubeClient kube_;
    ClusterConnection connection_;  // the server address as the client uses it
};

tl::expected<std::unique_ptr<ClusterApi>, std::string> openKubeCluster(const std::string& kubeConfigFile) {
    auto config = loadClusterConnection(kubeConfigFile);
    if (!config) return tl::unexpected(config.error());
    auto kube = KubeClient::create(*config);
    if (!kube) return tl::unexpected(kube.error());
    // The connection comes from the built client, not from the loaded config, so the port forward
    // dials the server address as the client normalised it.
    ClusterConnection normalised = kube->config();
    return std::make_unique<KubeCluster>(std::move(*kube), std::move(normalised));
}

}  // namespace

const K8sAccess& k8sAccess() {
    // Built once on the first call and shared by every caller; a caller that passes its own
    // K8sAccess to openCluster bypasses it.
    static const K8sAccess access{openKubeCluster, runProgram, PodWaitClock::system(), drawLocalPort};
    return access;
}

std::unique_ptr<ClusterApi> openCluster(ProcessCommandContext& ctx, const K8sAccess& access) {
    auto cluster = access.openCluster(ctx.kubeConfigFile);
    if (!cluster) {
        ctx.errors(cluster.error());
        return nullptr;
    }
    // Ownership of the cluster passes to the caller; a nullptr result always means the error line
    // was already written.
    return std::move(*cluster);
}

}  // namespace orvane
