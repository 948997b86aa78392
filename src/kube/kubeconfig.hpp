#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kube/cluster_connection.hpp"

namespace orvane {

// The largest kubeconfig (and file it names: CA, client certificate and key, token) the tool reads.
// Kubeconfigs with hundreds of clusters and their certificates stay far below it.
inline constexpr size_t MAX_KUBECONFIG_BYTES = 64u << 20;

struct ExecEnvVar {
    std::string name;
    std::string value;
};

// A credential plugin of the kubeconfig's user entry.
struct ExecConfig {
    std::string apiVersion;  // client.authentication.k8s.io/v1 or /v1beta1
    std::string command;     // resolved against the kubeconfig's folder when relative with a "/"
    std::vector<std::string> args;
    std::vector<ExecEnvVar> env;
    std::string installHint;
    bool provideClusterInfo = false;
    std::string interactiveMode;  // Never, IfAvailable or Always
};

// The current context of a kubeconfig, resolved: every file it names has been read and every "-data"
// field decoded. The credential plugin, if any, has not run yet.
struct KubeconfigContext {
    ClusterConnection config;
    std::optional<ExecConfig> exec;
    std::string userName;
};

// Parses kubeconfig text; relative file paths are taken from configDir. path only names the file in
// error texts.
tl::expected<KubeconfigContext, std::string> parseKubeConfig(const std::string& text, const std::string& path,
                                                             const std::string& configDir);

// Reads the kubeconfig at exactly path, resolves its current context and runs its credential plugin.
// Error texts never carry a secret.
tl::expected<ClusterConnection, std::string> loadClusterConnection(const std::string& path);

}  // namespace orvane
