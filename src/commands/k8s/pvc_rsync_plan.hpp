#pragma once
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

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

// True when path names a place on the claim whose ".." segments climb above the claim's root, up to the
// pod's root ("/data/..", ":img/.." as "/dataimg/.."). Lexical: links on the claim are not followed.
bool claimPathClimbsOut(const std::string& path);

// The argument vector of the rsync run (program name first), with both paths already mapped. The paths
// follow "--", so that rsync never takes one for an option. The pod's host key is neither checked against
// nor added to the user's known hosts: the forward runs inside the API server's authenticated connection,
// and every copy pod has a key of its own.
std::vector<std::string> rsyncArguments(int localPort, const std::string& mappedSrc, const std::string& mappedDst);

// The texts of one run that go into requests or to rsync.
struct CopyTexts {
    const std::string& namespace_;
    const std::string& pvcName;
    const std::string& image;
    const std::string& srcPath;
    const std::string& dstPath;
};

// Checks, before anything is requested, that every text of the run can go into a request unchanged (valid
// UTF-8; a claim name that leaves the pod's name one segment of a request path) and that neither path climbs
// out of the claim; fails with the one error line of the first that does not.
tl::expected<void, std::string> checkCopyTexts(const CopyTexts& texts);

}  // namespace orvane
