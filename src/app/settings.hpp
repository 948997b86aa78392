#pragma once
#include <cstddef>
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
    std::string homeDir;                // the user's home folder as given, "" when the platform cannot tell it
    std::string pvcRsyncImage;          // the copy pod's image of k8s pvc rsync
    bool portForwardWebSockets = true;  // ORVANE_PORT_FORWARD_WEBSOCKETS set to "false" turns it off
    size_t ingressPageSize = 0;         // the Ingresses asked for in one list request
};

// Reads a whole file; a file that cannot be read counts as absent.
using FileReader = std::function<tl::expected<std::string, FileFailure>(const std::string&)>;

// The largest "api" or "gateway" file start-up takes: an address is a few dozen bytes.
inline constexpr size_t MAX_NODE_ADDRESS_FILE_BYTES = 4096;

// How start-up reads the node's "api" and "gateway" files: only a regular file of at most
// MAX_NODE_ADDRESS_FILE_BYTES. Anything else (a FIFO, a device, a larger file) is unreadable, so the run neither
// waits on it nor reads it for ever, and the setting falls back as for a missing file.
tl::expected<std::string, FileFailure> readNodeAddressFile(const std::string& path);

// Resolves the settings of a run, every one in this one place. Each variable is read once, in order; the
// node's "api" and "gateway" files are read only when their variable is unset or empty, and taken byte for
// byte.
Settings resolveSettings(const EnvLookup& getenv, const std::string& homeDir, const FileReader& readFile);

}  // namespace orvane
