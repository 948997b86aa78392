// k8s pvc rsync: copies files into or out of a persistent volume claim with the local rsync over SSH,
// through a temporary SSH server pod and a port forward over the API server.

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands/k8s/k8s_commands.hpp"
#include "base/file_io.hpp"
#include "base/interrupts.hpp"
#include "commands/k8s/cluster_access.hpp"
#include "commands/k8s/pod_wait.hpp"
#include "portforward/forwarder.hpp"
#include "commands/k8s/pvc_rsync_plan.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/sys/files.hpp"
#include "base/sys/terminal.hpp"
#include "base/utf8.hpp"

namespace orvane {

namespace {

// The largest public key file the copy takes: an RSA public key line is well under 1 KiB, and a file with a
// few dozen keys still fits.
constexpr size_t MAX_PUBLIC_KEY_FILE_BYTES = 64 * 1024;

// The whole file (a regular file of at most maxBytes), or nothing after one line (the operation, the path and the
// reason) went to the error sink.
std::optional<std::string> readFileReporting(const ProcessCommandContext& ctx, const std::string& filePath,
                                             size_t maxBytes) {
    auto content = readWholeFile(filePath, maxBytes, FileKinds::RegularOnly);
    if (!content) {
        ctx.errors(fileErrorText(content.error().op, filePath, content.error().err));
        return std::nullopt;
    }
    return std::move(*content);
}

// Only a path that is not there counts as missing; any other failure to examine it lets the command go on.
bool fileIsMissing(const std::string& path) {
    auto st = sys::statPath(path);
    return !st && st.error() == ENOENT;
}

// The user's public key, which the copy pod trusts; nothing after one line when a key file is missing
// or the public key cannot be read or is no text to send (not UTF-8).
std::optional<std::string> readPublicKey(const ProcessCommandContext& ctx) {
    const std::string sshPrivateKeyFile = joinLocalPath({ctx.homeDir, ".ssh", "id_rsa"});
    const std::string sshPublicKeyFile = joinLocalPath({ctx.homeDir, ".ssh", "id_rsa.pub"});
    if (fileIsMissing(sshPrivateKeyFile)) {
        ctx.errors(fmt::format("SSH private key file does not exist: {}. Run \"ssh-keygen -t rsa -b 2048\"",
                               sshPrivateKeyFile));
        return std::nullopt;
    }
    if (fileIsMissing(sshPublicKeyFile)) {
        ctx.errors(
            fmt::format("SSH public key file does not exist: {}. Run \"ssh-keygen -t rsa -b 2048\"", sshPublicKeyFile));
        return std::nullopt;
    }
    auto key = readFileReporting(ctx, sshPublicKeyFile, MAX_PUBLIC_KEY_FILE_BYTES);
    if (key && !isValidUtf8(*key)) {
        ctx.errors(fmt::format("SSH public key file is not valid UTF-8: {}", sshPublicKeyFile));
        return std::nullopt;
    }
    return key;
}

// True when standard error has no reader any more (the reading end of its pipe was closed, as by
// "2>&1 | head -1"), or is not open: no line reaches anybody.
bool errorOutputGone() { return sys::standardErrorGone(); }

// What this run created or took over in the namespace, for the deletions at the end.
struct CopyObjects {
    const ConfigMap& configMap;
    std::string namespace_;
    std::string podName;
    bool haveConfigMap = false;
    bool havePod = false;
    std::optional<PortForward> forward;

    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        if (havePod) out.push_back(fmt::format("Pod {} {}", namespace_, podName));
        if (haveConfigMap)
            out.push_back(fmt::format("ConfigMap {} {}", configMap.metadata.namespace_, configMap.metadata.name));
        return out;
    }
};

enum class CopyOutcome { Copied, Stopped };

// Creates the key ConfigMap, or takes over (updates) one a run before left behind. False after a failure,
// its line written.
bool publishKey(ProcessCommandContext& ctx, KubeClient& kube, CopyObjects& objects, InterruptScope& scope) {
    const ConfigMap& configMap = objects.configMap;
    if (auto created = kube.createConfigMap(configMap); created) {
        ctx.messages(fmt::format("ConfigMap: {} {} created", configMap.metadata.namespace_, configMap.metadata.name));
    } else if (created.error().reason == "AlreadyExists") {
        if (auto updated = kube.updateConfigMap(configMap); !updated) {
            ctx.errors(fmt::format("Failed to update ConfigMap: {}", updated.error().message));
            return false;
        }
    } else {
        ctx.errors(fmt::format("Failed to create ConfigMap: {}", created.error().message));
        return false;
    }
    objects.haveConfigMap = true;
    scope.setLeftovers(objects.leftovers());
    return true;
}

// The node the claim is mounted on ("" for any node), said in a line; nothing after a failure, its line
// written.
std::optional<std::string> claimNode(ProcessCommandContext& ctx, KubeClient& kube, const CopyObjects& objects,
                                     const std::string& pvcName) {
    auto pods = kube.listPods(objects.namespace_);
    if (!pods) {
        ctx.errors(pods.error().message);
        return std::nullopt;
    }
    std::string nodeName = findClaimNode(*pods, pvcName, objects.podName);
    if (!nodeName.empty()) {
        ctx.messages(fmt::format("The PVC is mounted on node: {}", nodeName));
    } else {
        ctx.messages("No pod found with the PVC mounted. Will use any node");
    }
    return nodeName;
}

// Creates the copy pod, or takes over one a run before left behind, and waits until it runs and its SSH
// server has had time to start. False after a failure (its line written) or an interrupt.
bool startCopyPod(ProcessCommandContext& ctx, KubeClient& kube, CopyObjects& objects, InterruptScope& scope,
                  const Pod& pod) {
    if (auto created = kube.createPod(pod); created) {
        ctx.messages(fmt::format("Pod: {} {} created", pod.metadata.namespace_, pod.metadata.name));
    } else if (created.error().reason == "AlreadyExists") {
        ctx.messages(fmt::format("Pod: {} {} already exists", pod.metadata.namespace_, pod.metadata.name));
    } else {
        ctx.errors(fmt::format("Failed to create Pod: {}", created.error().message));
        return false;
    }
    objects.havePod = true;
    scope.setLeftovers(objects.leftovers());

    if (!waitForPodRunning(ctx, kube, objects.namespace_, objects.podName)) return false;
    ctx.messages(fmt::format("Waiting {} seconds for the openssh server to be ready", PVC_RSYNC_SSHD_PAUSE_SECONDS));
    return sleepForUnlessInterrupted(std::chrono::seconds(PVC_RSYNC_SSHD_PAUSE_SECONDS));
}

// Runs rsync through the forwarded port. False when it did not copy; its failure is written unless the run
// was interrupted (then rsync ended because of the interrupt, the terminal's or the tool's SIGTERM).
bool runRsync(ProcessCommandContext& ctx, int localPort, const std::string& srcPath, const std::string& dstPath) {
    auto ran = runProgram(rsyncArguments(localPort, mapRsyncPath(srcPath), mapRsyncPath(dstPath)));
    if (ran) return true;
    if (!interruptArrived()) ctx.errors(fmt::format("Failed to run rsync: {}", ran.error()));
    return false;
}

// Publishes the key, starts the copy pod, waits for it, forwards a port to it and runs rsync. Stops after
// a failure (its line written) or at the first step that finds the run interrupted.
CopyOutcome copyThroughPod(ProcessCommandContext& ctx, ClusterAccess& client, CopyObjects& objects,
                           InterruptScope& scope, const std::string& pvcName, const std::string& image,
                           const std::string& srcPath, const std::string& dstPath) {
    KubeClient& kube = client.kube;
    if (!publishKey(ctx, kube, objects, scope) || interrupted()) return CopyOutcome::Stopped;
    const auto nodeName = claimNode(ctx, kube, objects, pvcName);
    if (!nodeName || interrupted()) return CopyOutcome::Stopped;
    const Pod pod = rsyncPod(objects.namespace_, objects.podName, pvcName, *nodeName, image);
    if (!startCopyPod(ctx, kube, objects, scope, pod)) return CopyOutcome::Stopped;

    // The forward's failure before it listens is written here alone; later losses are the task's to tell.
    auto forward = portForward({ctx.messages, ctx.errors}, client.connection, objects.namespace_, objects.podName,
                               drawLocalPort(), PVC_RSYNC_REMOTE_PORT, {.webSockets = ctx.portForwardWebSockets});
    if (!forward) {
        ctx.errors(fmt::format("Failed to forward port: {}", forward.error()));
        return CopyOutcome::Stopped;
    }
    objects.forward = *forward;
    if (interrupted()) return CopyOutcome::Stopped;
    return runRsync(ctx, forward->localPort(), srcPath, dstPath) ? CopyOutcome::Copied : CopyOutcome::Stopped;
}

// Deletes the pod, then the ConfigMap, as far as this run created or took them over. After a failed pod
// delete a finished copy stops (a later run takes both over); an interrupted run still removes the
// ConfigMap.
void deleteCopyObjects(ProcessCommandContext& ctx, KubeClient& kube, CopyObjects& objects, InterruptScope& scope) {
    const std::string& namespace_ = objects.namespace_;
    if (objects.havePod) {
        // Deleting the pod ends the forward: that loss is the tool's own doing, not a failure of the copy.
        if (objects.forward) objects.forward->expectLoss();
        if (auto deleted = kube.deletePod(namespace_, objects.podName); !deleted) {
            ctx.errors(fmt::format("Failed to delete Pod: {}", deleted.error().message));
            if (!interrupted()) return;
        } else {
            objects.havePod = false;
            scope.setLeftovers(objects.leftovers());
            ctx.messages(fmt::format("Pod: {} {} deleted", namespace_, objects.podName));
        }
    }
    if (objects.haveConfigMap) {
        if (auto deleted = kube.deleteConfigMap(namespace_, PVC_RSYNC_CONFIGMAP_NAME); !deleted) {
            ctx.errors(fmt::format("Failed to delete ConfigMap: {}", deleted.error().message));
            return;
        }
        objects.haveConfigMap = false;
        scope.setLeftovers(objects.leftovers());
        ctx.messages(fmt::format("ConfigMap: {} {} deleted", objects.configMap.metadata.namespace_,
                                 objects.configMap.metadata.name));
    }
}

}  // namespace

void rsyncPVC(ProcessCommandContext& ctx, const std::string& namespace_, const std::string& pvcName,
              const std::string& srcPath, const std::string& dstPath) {
    const std::string& image = ctx.pvcRsyncImage;
    const std::string podName = PVC_RSYNC_POD_PREFIX + pvcName;
    if (auto usable = checkCopyTexts({namespace_, pvcName, image, srcPath, dstPath}); !usable) {
        ctx.errors(usable.error());
        return;
    }

    auto client = openClusterAccess(ctx);
    if (!client) return;

    auto authorizedKeys = readPublicKey(ctx);
    if (!authorizedKeys) return;

    const ConfigMap configMap = authorizedKeysConfigMap(namespace_, *authorizedKeys);
    CopyObjects objects{configMap, namespace_, podName, false, false, std::nullopt};

    // From the ConfigMap's create on, an interrupt no longer ends the tool at once: the run removes what
    // it made, says so, and only then ends by the signal.
    InterruptScope scope;
    const CopyOutcome outcome = copyThroughPod(ctx, *client, objects, scope, pvcName, image, srcPath, dstPath);
    // A stop leaves the pod and the ConfigMap for a later run to take over, and its line tells the user. When
    // nobody reads the lines any more, nothing may be left: the run then removes both, as an interrupted one does.
    if (outcome == CopyOutcome::Copied || interrupted() || errorOutputGone()) {
        deleteCopyObjects(ctx, client->kube, objects, scope);
    }
    if (const int sig = interruptSignal()) ctx.errors(interruptedLine(sig));
}

}  // namespace orvane
