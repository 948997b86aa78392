#include <algorithm>

#include "commands/k8s/k8s_commands.hpp"
#include "commands/k8s/cluster_access.hpp"
#include "kube/kubeconfig.hpp"

namespace orvane {

std::optional<ClusterAccess> openClusterAccess(ProcessCommandContext& ctx) {
    auto config = loadClusterConnection(ctx.kubeConfigFile);
    if (!config) {
        ctx.errors(config.error());
        return std::nullopt;
    }
    auto kube = KubeClient::create(*config);
    if (!kube) {
        ctx.errors(kube.error());
        return std::nullopt;
    }
    ClusterConnection normalised = kube->config();  // the server address as the client uses it
    return ClusterAccess{std::move(*kube), std::move(normalised)};
}

std::vector<std::string> urlsFromIngresses(const std::vector<Ingress>& ingresses) {
    std::vector<std::string> hosts;
    for (const Ingress& ingress : ingresses) {
        for (const IngressRule& rule : ingress.rules) hosts.push_back(rule.host);
    }
    std::sort(hosts.begin(), hosts.end());  // std::string compares bytes as unsigned char
    std::vector<std::string> urls;
    urls.reserve(hosts.size() * 2);
    for (const std::string& host : hosts) {
        urls.push_back("http://" + host);
        urls.push_back("https://" + host);
    }
    return urls;
}

std::optional<std::vector<std::string>> findK8sURLs(ProcessCommandContext& ctx) {
    auto client = openClusterAccess(ctx);
    if (!client) return std::nullopt;
    auto ingresses = client->kube.listIngresses();
    if (!ingresses) {
        ctx.errors(ingresses.error().message);
        return std::nullopt;
    }
    return urlsFromIngresses(*ingresses);
}

void findK8sURLsPrint(ProcessCommandContext& ctx) {
    auto urls = findK8sURLs(ctx);
    if (!urls) return;
    for (const std::string& url : *urls) ctx.messages(url);
}

}  // namespace orvane
