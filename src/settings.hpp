#pragma once
#include <functional>
#include <optional>
#include <string>

namespace orvane {

// The gateway a run falls back to when neither IPFS_GATEWAY nor the node's "gateway" file gives one.
inline constexpr const char* DEFAULT_IPFS_GATEWAY = "https://ipfs.io";

struct Settings {
    std::string configDirectory;
    std::string ipfsApi;
    std::string ipfsGateway;
    std::string kubeConfigFile;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
using FileReader = std::function<std::optional<std::string>(const std::string&)>;

// Resolves the four settings of a run. Each variable is read once, in order; the node's "api" and
// "gateway" files are read only when their variable is unset or empty, and taken byte for byte.
Settings resolveSettings(const EnvLookup& getenv, const std::string& homeDir, const FileReader& readFile);

// Looks a variable up in the process environment.
std::optional<std::string> processEnv(const std::string& name);

}  // namespace orvane
