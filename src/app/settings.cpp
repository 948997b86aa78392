#include "app/settings.hpp"

#include <cstdlib>

#include "base/paths.hpp"
#include "portforward/forwarder.hpp"

namespace orvane {


Settings resolveSettings(const EnvLookup& getenv, const std::string& homeDir, const FileReader& readFile) {
    auto nonEmpty = [&](const char* name) -> std::optional<std::string> {
        auto v = getenv(name);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
    Settings s;
    if (auto v = nonEmpty("ORVANE_CONFIG_DIR")) {
        s.configDirectory = *v;
    } else {
        s.configDirectory = joinPath({homeDir, ".config", "orvane"});
    }
    std::string ipfsPath;
    if (auto v = nonEmpty("IPFS_PATH")) {
        ipfsPath = *v;
    } else {
        ipfsPath = joinPath({homeDir, ".ipfs"});
    }
    if (auto v = nonEmpty("IPFS_API")) {
        s.ipfsApi = *v;
    } else if (auto content = readFile(joinPath({ipfsPath, "api"}))) {
        s.ipfsApi = *content;
    }
    if (auto v = nonEmpty("IPFS_GATEWAY")) {
        s.ipfsGateway = *v;
    } else if (auto content = readFile(joinPath({ipfsPath, "gateway"}))) {
        s.ipfsGateway = *content;
    }
    if (s.ipfsGateway.empty()) s.ipfsGateway = DEFAULT_IPFS_GATEWAY;
    if (auto v = nonEmpty("KUBECONFIG")) {
        s.kubeConfigFile = *v;
    } else {
        s.kubeConfigFile = joinPath({homeDir, ".kube", "config"});
    }
    s.portForwardWebSockets = portForwardWebSocketsFrom(getenv(PORT_FORWARD_WEBSOCKETS_ENV));
    return s;
}

}  // namespace orvane
