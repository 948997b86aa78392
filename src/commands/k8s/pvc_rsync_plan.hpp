#pragma once
#include <optional>
#include <string>
#include <vector>

#include "kube/objects.hpp"

namespace orvane {

inline constexpr const char* PVC_RSYNC_CONFIGMAP_NAME = "orvane-pvc-authorized-keys";
inline constexpr const char* PVC_RSYNC_POD_PREFIX = "orvane-pvc-rsync-";
inline constexpr int PVC_RSYNC_REMOTE_PORT = 22;
// The copy pod's image (built from image/Dockerfile); the variable PVC_RSYNC_IMAGE_ENV names another one.
inline constexpr const char* PVC_RSYNC_IMAGE = "docker.io/orvane/pvc-rsync:latest";
inline constexpr const char* PVC_RSYNC_IMAGE_ENV = "ORVANE_PVC_RSYNC_IMAGE";
// The pause between the pod running and the port forward, so that its SSH server has started.
inline constexpr int PVC_RSYNC_SSHD_PAUSE_SECONDS = 5;

// The image of the copy pod: the environment's override when set and not empty, else PVC_RSYNC_IMAGE.
std::string pvcRsyncImage(const std::optional<std::string>& override_);

// The ConfigMap that publishes the user's public key to the copy pod.
ConfigMap authorizedKeysConfigMap(const std::string& namespace_, const std::string& authorizedKeys);

// The copy pod: an SSH server with the key ConfigMap at /config and the claim at /data, pinned to
// nodeName when it is not empty.
Pod rsyncPod(const std::string& namespace_, const std::string& podName, const std::string& pvcName,
             const std::string& nodeName, const std::string& image);

// The node of the last pod in list order (other than skipPod) with a volume of claim pvcName; its node
// name may be empty (not yet scheduled). "" when no pod mounts the claim.
std::string findClaimNode(const std::vector<Pod>& pods, const std::string& pvcName, const std::string& skipPod);

// A path that begins with ":" names a place on the claim, which the copy pod mounts at /data:
// ":" + rest becomes "127.0.0.1:/data" + rest. Any other path stays as typed.
std::string mapRsyncPath(const std::string& path);

// The argument vector of the rsync run (program name first), with both paths already mapped.
std::vector<std::string> rsyncArguments(int localPort, const std::string& mappedSrc, const std::string& mappedDst);

}  // namespace orvane
