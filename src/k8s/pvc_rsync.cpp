// k8s pvc rsync: copies files into or out of a persistent volume claim with the local rsync over SSH,
// through a temporary SSH server pod and a port forward over the API server.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "commands.hpp"
#include "file_utils.hpp"
#include "k8s/k8s_client.hpp"
#include "k8s/pod_wait.hpp"
#include "k8s/port_forward.hpp"
#include "k8s/pvc_rsync_plan.hpp"
#include "path_utils.hpp"
#include "process_runner.hpp"

namespace orvane {

namespace {

// Only a path that is not there counts as missing; any other failure to examine it lets the command go on.
bool fileIsMissing(const std::string& path) {
    // Only ENOENT counts as missing. A permission failure on a key file lets the command go on,
    // and reading the public key then reports the error.
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<std::string> imageOverride() {
    const char* v = std::getenv(PVC_RSYNC_IMAGE_ENV);
    // An unset variable gives nullopt. A set variable, even an empty one, is passed to
    // pvcRsyncImage as it stands.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

void rsyncPVC(ProcessCommandContext& ctx, const std::string& namespace_, const std::string& pvcName,
              const std::string& srcPath, const std::string& dstPath) {
    const std::string image = pvcRsyncImage(imageOverride());
    // The pod name depends only on the claim, so a second run for the same claim meets the pod
    // that is already there.
    const std::string podName = PVC_RSYNC_POD_PREFIX + pvcName;

    auto client = getK8sClient(ctx);
    // getK8sClient has already reported its failure.
    if (!client) return;
    Clientset& clientset = client->clientset;

    const std::string homeDir = userHomeDir();
    const std::string sshPrivateKeyFile = joinPath({homeDir, ".ssh", "id_rsa"});
    const std::string sshPublicKeyFile = joinPath({homeDir, ".ssh", "id_rsa.pub"});
    // Both key files are checked before anything is created in the cluster, so a missing key
    // changes nothing there.
    if (fileIsMissing(sshPrivateKeyFile)) {
        ctx.errors(fmt::format("SSH private key file does not exist: {}. Run \"ssh-keygen -t rsa -b 2048\"",
                               sshPrivateKeyFile));
        return;
    }
    if (fileIsMissing(sshPublicKeyFile)) {
        ctx.errors(fmt::format("SSH public key file does not exist: {}. Run \"ssh-keygen -t rsa -b 2048\"",
                               sshPublicKeyFile));
        return;
    }
    auto authorizedKeys = readFileAsStringWithContext(ctx, sshPublicKeyFile);
    if (!authorizedKeys) return;

    // The public key's text becomes the content of the ConfigMap.
    const ConfigMap configMap = authorizedKeysConfigMap(namespace_, *authorizedKeys);
    if (auto created = clientset.createConfigMap(configMap); created) {
        ctx.messages(fmt::format("ConfigMap: {} {} created", configMap.metadata.namespace_, configMap.metadata.name));
    } else if (created.error().reason == "AlreadyExists") {
        if (auto updated = clientset.updateConfigMap(configMap); !updated) {
            ctx.errors(fmt::format("Failed to update ConfigMap: {}", updated.error().message));
            return;
        }
    } else {
        ctx.errors(fmt::format("Failed to create ConfigMap: {}", created.error().message));
        return;
    }

    auto pods = clientset.listPods(namespace_);
    if (!pods) {
        ctx.errors(pods.error().message);
        return;
    }
    const std::string nodeName = findClaimNode(*pods, pvcName, podName);
    // An empty node name leaves the pod free to run on any node.
    if (!nodeName.empty()) {
        ctx.messages(fmt::format("The PVC is mounted on node: {}", nodeName));
    } else {
        ctx.messages("No pod found with the PVC mounted. Will use any node");
    }

    const Pod pod = rsyncPod(namespace_, podName, pvcName, nodeName, image);
    if (auto created = clientset.createPod(pod); created) {
        ctx.messages(fmt::format("Pod: {} {} created", pod.metadata.namespace_, pod.metadata.name));
    } else if (created.error().reason == "AlreadyExists") {
        ctx.messages(fmt::format("Pod: {} {} already exists", pod.metadata.namespace_, pod.metadata.name));
    } else {
        ctx.errors(fmt::format("Failed to create Pod: {}", created.error().message));
        return;
    }

    // waitForPodRunning reports its own failures.
    if (!waitForPodRunning(ctx, clientset, namespace_, podName)) return;

    ctx.messages(fmt::format("Waiting {} seconds for the openssh server to be ready", PVC_RSYNC_SSHD_PAUSE_SECONDS));
    // Phase Running does not tell whether the SSH server is listening yet, so a fixed pause comes
    // before the forward.
    std::this_thread::sleep_for(std::chrono::seconds(PVC_RSYNC_SSHD_PAUSE_SECONDS));

    // The forward's failure before it listens is written here alone; later losses are the task's to tell.
    auto forward = portForward(ctx, client->k8sConfig, namespace_, podName, drawLocalPort(), PVC_RSYNC_REMOTE_PORT);
    if (!forward) {
        ctx.errors(fmt::format("Failed to forward port: {}", forward.error()));
        return;
    }

    const std::string mappedSrc = mapRsyncPath(srcPath);
    const std::string mappedDst = mapRsyncPath(dstPath);
    // runProgram gives a text only when the program failed.
    if (auto failure = runProgram(rsyncArguments(forward->localPort(), mappedSrc, mappedDst))) {
        ctx.errors(fmt::format("Failed to run rsync: {}", *failure));
        return;
    }
    // Deleting the pod ends the forward: that loss is the tool's own doing, not a failure of the copy.
    forward->expectLoss();

    // The pod is deleted before the ConfigMap. The forward's loss is already marked as expected.
    if (auto deleted = clientset.deletePod(namespace_, podName); !deleted) {
        ctx.errors(fmt::format("Failed to delete Pod: {}", deleted.error().message));
        return;
    }
    ctx.messages(fmt::format("Pod: {} {} deleted", pod.metadata.namespace_, pod.metadata.name));

    // The ConfigMap is deleted by the constant name, not by configMap's metadata.
    if (auto deleted = clientset.deleteConfigMap(namespace_, PVC_RSYNC_CONFIGMAP_NAME); !deleted) {
        ctx.errors(fmt::format("Failed to delete ConfigMap: {}", deleted.error().message));
        return;
    }
    ctx.messages(fmt::format("ConfigMap: {} {} deleted", configMap.metadata.namespace_, configMap.metadata.name));
}

}  // namespace orvane
