#pragma once
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "kube/k8s_config.hpp"
#include "kube/k8s_objects.hpp"
#include "kube/rest_client.hpp"

namespace orvane {

// The API client and the connection settings it was built from (the port forward opens its own
// upgraded connection with them).
struct K8sClient {
    Clientset clientset;
    K8sConfig k8sConfig;
};

// Loads the kubeconfig at ctx.kubeConfigFile (its current context) and builds the client; nothing after
// the failure has been reported.
std::optional<K8sClient> getK8sClient(ProcessCommandContext& ctx);

// The URLs of the ingresses' rule hosts: hosts in byte order, each as "http://" then "https://".
std::vector<std::string> urlsFromIngresses(const std::vector<Ingress>& ingresses);

}  // namespace orvane
