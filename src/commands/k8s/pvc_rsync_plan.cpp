#include "commands/k8s/pvc_rsync_plan.hpp"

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

std::string pvcRsyncImage(const std::optional<std::string>& override_) {
    if (override_ && !override_->empty()) return *override_;
    return PVC_RSYNC_IMAGE;
}

ConfigMap authorizedKeysConfigMap(const std::string& namespace_, const std::string& authorizedKeys) {
    ConfigMap configMap;
    configMap.metadata = ObjectMeta{namespace_, PVC_RSYNC_CONFIGMAP_NAME};
    configMap.data.emplace("authorized_keys", authorizedKeys);
    return configMap;
}

Pod rsyncPod(const std::string& namespace_, const std::string& podName, const std::string& pvcName,
             const std::string& nodeName, const std::string& image) {
    Pod pod;
    pod.metadata = ObjectMeta{namespace_, podName};
    pod.spec.restartPolicy = "Always";
    if (!nodeName.empty()) pod.spec.nodeSelector.emplace("kubernetes.io/hostname", nodeName);
    Container container;
    container.name = "ssh";
    container.image = image;
    container.imagePullPolicy = "Always";
    container.ports.push_back(ContainerPort{"ssh", PVC_RSYNC_REMOTE_PORT});
    container.volumeMounts.push_back(VolumeMount{"ssh", "/config"});
    container.volumeMounts.push_back(VolumeMount{"data", "/data"});
    pod.spec.containers.push_back(std::move(container));
    pod.spec.volumes.push_back(Volume{"ssh", ConfigMapVolumeSource{PVC_RSYNC_CONFIGMAP_NAME}, std::nullopt});
    pod.spec.volumes.push_back(Volume{"data", std::nullopt, PersistentVolumeClaimVolumeSource{pvcName}});
    return pod;
}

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
