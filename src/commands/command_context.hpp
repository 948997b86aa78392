#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/sink.hpp"
#include "state/state_files.hpp"

namespace orvane {

// The run context: built once at start-up, handed by reference to every dispatcher and command.
struct ProcessCommandContext {
    std::string configDirectory;
    std::string ipfsApi;
    std::string ipfsGateway;
    std::string kubeConfigFile;
    std::string homeDir;                // where k8s pvc rsync finds the user's SSH key files
    std::string pvcRsyncImage;          // the copy pod's image of k8s pvc rsync
    bool portForwardWebSockets = true;  // the port forward tries a WebSocket connection first
    size_t ingressPageSize = 0;         // the Ingresses asked for in one list request (0: the tool's default)
    std::vector<std::string> allArgs;
    std::span<const std::string> restArgs;  // a view into allArgs, narrowed by the dispatchers
    Sink messages;
    Sink errors;

    // The configuration folder, for the state files.
    StateFolder stateFolder() const { return {configDirectory, errors}; }
};

}  // namespace orvane
