#pragma once
#include <functional>
#include <optional>
#include <string>

#include "base/environment.hpp"
#include "base/file_io.hpp"

namespace orvane {

// The gateway a run falls back to when neither IPFS_GATEWAY nor the node's "gateway" file gives one.
inline constexpr const char* DEFAULT_IPFS_GATEWAY = "https://ipfs.io";

struct Settings {
    std::string configDirectory;
    std::string ipfsApi;
    std::string ipfsGateway;
    std::string kubeConfigFile;
    bool portForwardWebSockets = true;  // ORVANE_PORT_FORWARD_WEBSOCKETS set to "false" turns it off
};

// Reads a whole file; a file that cannot be read counts as absent.
using FileReader = std::function<tl::expected<std::string, FileFailure>(const std::string&)>;

// Resolves the settings of a run. Each variable is read once, in order; the node's "api" and
// "gateway" files are read only when their variable is unset or empty, and taken byte for byte.
Settings resolveSettings(const EnvLookup& getenv, const std::string& homeDir, const FileReader& readFile);

}  // namespace orvane
