/*
 * Works out each setting of a run from an environment lookup, a home folder and a file reader that
 * are all passed in, so callers can supply their own. Each setting takes a non-empty variable
 * first; otherwise it falls back to a path under the home folder, or to the content of the IPFS
 * node's "api" or "gateway" file.
 */
#include "app/settings.hpp"

#include <cstdlib>

#include "base/paths.hpp"
#include "commands/k8s/cluster_access.hpp"
#include "commands/k8s/pvc_rsync_plan.hpp"
#include "portforward/forwarder.hpp"

namespace orvane {

tl::expected<std::string, FileFailure> readNodeAddressFile(const std::string& path) {
    // Any failure from readWholeFile is passed through, and resolveSettings treats every failure
    // as a missing file.
    return readWholeFile(path, MAX_NODE_ADDRESS_FILE_BYTES, FileKinds::RegularOnly);
}

Settings resolveSettings(const EnvLookup& getenv, const std::string& homeDir, const FileReader& readFile) {
    // A variable set to an empty value counts as unset.
    auto nonEmpty = [&](const char* name) -> std::optional<std::string> {
        auto v = getenv(name);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
    Settings s;
    if (auto v = nonEmpty("ORVANE_CONFIG_DIR")) {
        s.configDirectory = *v;
    } else {
        s.configDirectory = joinLocalPath({homeDir, ".config", "orvane"});
    }
    std::string ipfsPath;
    if (auto v = nonEmpty("IPFS_PATH")) {
        ipfsPath = *v;
    } else {
        ipfsPath = joinLocalPath({homeDir, ".ipfs"});
    }
    if (auto v = nonEmpty("IPFS_API")) {
        s.ipfsApi = *v;
    } else if (auto content = readFile(joinLocalPath({ipfsPath, "api"}))) {
        s.ipfsApi = *content;
    }
    if (auto v = nonEmpty("IPFS_GATEWAY")) {
        s.ipfsGateway = *v;
    } else if (auto content = readFile(joinLocalPath({ipfsPath, "gateway"}))) {
        s.ipfsGateway = *content;
    }
    // Covers both a failed read and a file that is present but empty.
    if (s.ipfsGateway.empty()) s.ipfsGateway = DEFAULT_IPFS_GATEWAY;
    if (auto v = nonEmpty("KUBECONFIG")) {
        s.kubeConfigFile = *v;
    } else {
        s.kubeConfigFile = joinLocalPath({homeDir, ".kube", "config"});
    }
    s.homeDir = homeDir;
    // These three get the raw lookup, so their own functions decide what unset or empty values
    // mean.
    s.pvcRsyncImage = pvcRsyncImage(getenv(PVC_RSYNC_IMAGE_ENV));
    s.portForwardWebSockets = portForwardWebSocketsFrom(getenv(PORT_FORWARD_WEBSOCKETS_ENV));
    s.ingressPageSize = ingressPageSize(getenv(INGRESS_PAGE_SIZE_ENV));
    return s;
}

}  // namespace orvane
