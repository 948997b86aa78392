/*
 * Builds the parts of an rsync copy to or from a claim: claim-relative paths are rewritten onto a
 * loopback address, and the argument vector runs ssh to a local port that is drawn at random.
 */
#include "k8s/pvc_rsync_plan.hpp"

#include <mutex>
#include <random>

namespace orvane {

std::string mapRsyncPath(const std::string& path) {
    if (!path.empty() && path.front() == ':') return "127.0.0.1:/data" + path.substr(1);
    return path;
}

std::vector<std::string> rsyncArguments(int localPort, const std::string& mappedSrc, const std::string& mappedDst) {
    return {"rsync",
            "--compress-level=9",
            "--delete",
            "-zrtve",
            "ssh -o StrictHostKeyChecking=no -p " + std::to_string(localPort) + " -l root",
            mappedSrc,
            mappedDst};
}

int drawLocalPort() {
    // One generator is shared by every caller, so the lock keeps concurrent draws from racing on
    // its state.
    static std::mutex mutex;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<int> offset(0, PVC_RSYNC_PORT_RANGE - 1);
    return PVC_RSYNC_PORT_BASE + offset(generator);
}

}  // namespace orvane
