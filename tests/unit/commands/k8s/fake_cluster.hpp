#pragma once
// A recording fake of what the k8s commands reach: the cluster, the programs they run, the clock of their
// waits and the draw of the local port. Every operation is written down as one line, in one log, in the
// order it came ("create Pod ns/copy on any node", "pause 5 s", "run rsync ..."); a cluster operation whose
// line is listed in failures fails with that ApiError.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/k8s/cluster_access.hpp"

namespace orvane::testing {

struct FakeCluster {
    std::optional<std::string> openProblem;     // set: the kubeconfig cannot be loaded, with this text
    std::vector<Pod> pods;                      // what the list of Pods gives
    std::vector<IngressHostPage> ingressPages;  // the pages of the Ingress list, in order
    std::map<std::string, ApiError> failures;   // operation line -> its failure
    std::optional<std::string> forwardProblem;  // set: the forward does not start, with this text
    std::optional<std::string> programProblem;  // set: the program fails with this text
    int forwardedPort = 24242;                  // the port the forward listens on
    std::vector<std::string> log;

    K8sAccess access() {
        return K8sAccess{
            [this](const std::string& kubeConfigFile) -> tl::expected<std::unique_ptr<ClusterApi>, std::string> {
                log.push_back("open " + kubeConfigFile);
                if (openProblem) return tl::unexpected(*openProblem);
                return std::make_unique<Api>(*this);
            },
            [this](const std::vector<std::string>& argv) -> tl::expected<void, std::string> {
                log.push_back("run " + fmt::format("{}", fmt::join(argv, " ")));
                if (programProblem) return tl::unexpected(*programProblem);
                return {};
            },
            PodWaitClock{[this] { return now; },
                         [this](std::chrono::steady_clock::time_point until) {
                             log.push_back(
                                 fmt::format("pause {} s",
                                             std::chrono::duration_cast<std::chrono::seconds>(until - now).count()));
                             now = until;
                         }},
            [] { return 20000; }};
    }

private:
    // Writes the operation down; its failure, if the test listed one.
    std::optional<ApiError> record(const std::string& line) {
        log.push_back(line);
        auto it = failures.find(line);
        if (it == failures.end()) return std::nullopt;
        return it->second;
    }

    struct Forward final : ForwardedPort {
        FakeCluster& fake;
        explicit Forward(FakeCluster& f) : fake(f) {}
        int localPort() const override { return fake.forwardedPort; }
        void expectLoss() override { fake.log.push_back("expect the forward's loss"); }
    };

    struct Api final : ClusterApi {
        FakeCluster& fake;
        explicit Api(FakeCluster& f) : fake(f) {}
        ApiResult<IngressHostPage> listIngressHostPage(const std::string& token, size_t limit) override {
            if (auto failed = fake.record(fmt::format("list Ingresses from '{}' by {}", token, limit)))
                return tl::unexpected(*failed);
            IngressHostPage page = fake.ingressPages.front();
            fake.ingressPages.erase(fake.ingressPages.begin());
            return page;
        }
        ApiResult<std::vector<Pod>> listPods(const std::string& ns) override {
            if (auto failed = fake.record("list Pods " + ns)) return tl::unexpected(*failed);
            return fake.pods;
        }
        ApiResult<Pod> getPod(const std::string& ns, const std::string& name) override {
            if (auto failed = fake.record(fmt::format("get Pod {}/{}", ns, name))) return tl::unexpected(*failed);
            Pod pod;
            pod.metadata = {ns, name};
            pod.status.phase = "Running";
            return pod;
        }
        ApiResult<Pod> createPod(const Pod& pod) override {
            auto node = pod.spec.nodeSelector.find("kubernetes.io/hostname");
            if (auto failed = fake.record(fmt::format("create Pod {}/{} on {}", pod.metadata.namespace_,
                                                      pod.metadata.name,
                                                      node == pod.spec.nodeSelector.end() ? "any node" : node->second)))
                return tl::unexpected(*failed);
            return pod;
        }
        ApiResult<void> deletePod(const std::string& ns, const std::string& name) override {
            if (auto failed = fake.record(fmt::format("delete Pod {}/{}", ns, name))) return tl::unexpected(*failed);
            return {};
        }
        ApiResult<ConfigMap> createConfigMap(const ConfigMap& cm) override {
            if (auto failed = fake.record(fmt::format("create ConfigMap {}/{} with {}", cm.metadata.namespace_,
                                                      cm.metadata.name, fmt::join(mapKeys(cm.data), ","))))
                return tl::unexpected(*failed);
            return cm;
        }
        ApiResult<ConfigMap> updateConfigMap(const ConfigMap& cm) override {
            if (auto failed = fake.record(
                    fmt::format("update ConfigMap {}/{}", cm.metadata.namespace_, cm.metadata.name)))
                return tl::unexpected(*failed);
            return cm;
        }
        ApiResult<void> deleteConfigMap(const std::string& ns, const std::string& name) override {
            if (auto failed = fake.record(fmt::format("delete ConfigMap {}/{}", ns, name)))
                return tl::unexpected(*failed);
            return {};
        }
        tl::expected<std::unique_ptr<ForwardedPort>, std::string> forwardPort(const PortForwardSinks&,
                                                                              const std::string& ns,
                                                                              const std::string& podName, int localPort,
                                                                              int remotePort,
                                                                              const PortForwardOptions&) override {
            fake.log.push_back(fmt::format("forward {}/{} {} -> {}", ns, podName, localPort, remotePort));
            if (fake.forwardProblem) return tl::unexpected(*fake.forwardProblem);
            return std::make_unique<Forward>(fake);
        }
        static std::vector<std::string> mapKeys(const std::map<std::string, std::string>& m) {
            std::vector<std::string> keys;
            for (const auto& [k, v] : m) keys.push_back(k);
            return keys;
        }
    };

    std::chrono::steady_clock::time_point now{};
};

}  // namespace orvane::testing
