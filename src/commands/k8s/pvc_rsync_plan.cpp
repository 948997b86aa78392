/*
 * Builds the parts of a PVC copy from its arguments, with no cluster calls. A path starting with
 * ':' names a place on the claim and is mapped to rsync's remote form at the forwarded loopback
 * port. checkCopyTexts rejects unusable texts before anything is made. Further functions build the
 * rsync command line, the ConfigMap holding the authorized keys, and the SSH pod that mounts both.
 * findClaimNode finds a node where another pod already mounts the claim.
 */
#include "commands/k8s/pvc_rsync_plan.hpp"

#include <fmt/format.h>

#include "base/go_quote.hpp"
#include "base/utf8.hpp"
#include "kube/kube_client.hpp"

namespace orvane {

namespace {

// Where the copy pod mounts the claim.
constexpr std::string_view CLAIM_MOUNT = "/data";

// An empty path is local.
bool onClaim(const std::string& path) { return !path.empty() && path.front() == ':'; }

}  // namespace

std::string mapRsyncPath(const std::string& path) {
    if (onClaim(path)) return "127.0.0.1:" + std::string(CLAIM_MOUNT) + path.substr(1);
    return path;
}

bool claimPathClimbsOut(const std::string& path) {
    if (!onClaim(path)) return false;
    const std::string inPod = std::string(CLAIM_MOUNT) + path.substr(1);
    // The depth below the pod's root: the claim's root (or a name glued to it) is at depth 1.
    int depth = 0;
    size_t start = 0;
    // The loop runs while start equals the size, so the last segment is also examined; after a
    // trailing slash that segment is empty and ignored.
    while (start <= inPod.size()) {
        size_t end = inPod.find('/', start);
        if (end == std::string::npos) end = inPod.size();
        const std::string_view segment(inPod.data() + start, end - start);
        if (segment == "..") {
            // For ":a/..", the segments "data", "a" and ".." leave a depth of 1, which is kept.
            // For ":../x", the ".." drops the depth to 0, which is outside /data and refused.
            if (--depth < 1) return true;
        } else if (!segment.empty() && segment != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

// The "--" makes rsync take any path that starts with '-' as a path. The -e value connects ssh to
// the forwarded local port as root and neither checks nor records the pod's host key.
std::vector<std::string> rsyncArguments(int localPort, const std::string& mappedSrc, const std::string& mappedDst) {
    return {"rsync",
            "--compress-level=9",
            "--delete",
            "-zrtve",
            "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " + std::to_string(localPort) +
                " -l root",
            "--",
            mappedSrc,
            mappedDst};
}

// Checks run in a fixed order and return the first problem, as "Invalid <what>: <quoted text>
// <problem>". The PVC name must also form, after PVC_RSYNC_POD_PREFIX, a name that
// pathSegmentProblem accepts, because that string becomes the pod name.
tl::expected<void, std::string> checkCopyTexts(const CopyTexts& texts) {
    auto refuse = [](const char* what, const std::string& text, const std::string& problem) {
        return tl::unexpected(fmt::format("Invalid {}: {} {}", what, goQuote(text), problem));
    };
    constexpr const char* NOT_UTF8 = "is not valid UTF-8";
    if (!isValidUtf8(texts.namespace_)) return refuse("namespace", texts.namespace_, NOT_UTF8);
    if (!isValidUtf8(texts.pvcName)) return refuse("PVC name", texts.pvcName, NOT_UTF8);
    if (auto segment = pathSegmentProblem(PVC_RSYNC_POD_PREFIX + texts.pvcName); !segment) {
        return refuse("PVC name", texts.pvcName, segment.error());
    }
    if (!isValidUtf8(texts.image)) return refuse(PVC_RSYNC_IMAGE_ENV, texts.image, NOT_UTF8);
    for (const std::string* path : {&texts.srcPath, &texts.dstPath}) {
        if (claimPathClimbsOut(*path)) return refuse("path", *path, "climbs above the PVC's root");
    }
    return {};
}

std::string pvcRsyncImage(const std::optional<std::string>& override_) {
    // An empty override counts as none.
    if (override_ && !override_->empty()) return *override_;
    return PVC_RSYNC_IMAGE;
}

ConfigMap authorizedKeysConfigMap(const std::string& namespace_, const std::string& authorizedKeys) {
    ConfigMap configMap;
    configMap.metadata = ObjectMeta{namespace_, PVC_RSYNC_CONFIGMAP_NAME};
    // In a ConfigMap volume each key becomes a file, so the keys appear as authorized_keys under
    // the pod's /config mount.
    configMap.data.emplace("authorized_keys", authorizedKeys);
    return configMap;
}

Pod rsyncPod(const std::string& namespace_, const std::string& podName, const std::string& pvcName,
             const std::string& nodeName, const std::string& image) {
    Pod pod;
    pod.metadata = ObjectMeta{namespace_, podName};
    pod.spec.restartPolicy = "Always";
    // The node selector pins the pod to the node where the claim is already mounted; with no node,
    // the scheduler picks any node.
    if (!nodeName.empty()) pod.spec.nodeSelector.emplace("kubernetes.io/hostname", nodeName);
    Container container;
    container.name = "ssh";
    container.image = image;
    container.imagePullPolicy = "Always";
    container.ports.push_back(ContainerPort{"ssh", PVC_RSYNC_REMOTE_PORT});
    container.volumeMounts.push_back(VolumeMount{"ssh", "/config"});
    // This mount path must equal CLAIM_MOUNT, or mapped paths would miss the claim. The names
    // "ssh" and "data" must match the volumes added below.
    container.volumeMounts.push_back(VolumeMount{"data", "/data"});
    pod.spec.containers.push_back(std::move(container));
    pod.spec.volumes.push_back(Volume{"ssh", ConfigMapVolumeSource{PVC_RSYNC_CONFIGMAP_NAME}, std::nullopt});
    pod.spec.volumes.push_back(Volume{"data", std::nullopt, PersistentVolumeClaimVolumeSource{pvcName}});
    return pod;
}

// Pods named skipPod, such as a copy pod an earlier run left behind, are ignored. When several
// pods mount the claim, the last one in list order sets the node. No match gives "".
std::string findClaimNode(const std::vector<Pod>& pods, const std::string& pvcName, const std::string& skipPod) {
    std::string nodeName;
    for (const Pod& pod : pods) {
        if (pod.metadata.name == skipPod) continue;
        for (const Volume& volume : pod.spec.volumes) {
            if (volume.persistentVolumeClaim && volume.persistentVolumeClaim->claimName == pvcName) {
                nodeName = pod.spec.nodeName;
            }
        }
    }
    return nodeName;
}

}  // namespace orvane
