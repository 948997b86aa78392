/*
 * Tests rsyncPVC, the whole copy between a PVC and a local path. It creates an authorized_keys
 * ConfigMap and looks for a node that already mounts the claim. It then creates a copy pod there,
 * waits for it to run, forwards its ssh port, runs rsync, and deletes the pod and then the
 * ConfigMap. Each CopyRun gives a temporary home with ssh key files, a RecordingContext and a
 * FakeCluster. The fake's log and the context's lines are compared against prefixes of one full
 * successful run, so each failure case shows exactly where the copy stopped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/k8s/fake_cluster.hpp"
#include "commands/k8s/k8s_commands.hpp"
#include "test_helpers.hpp"

namespace orvane {
namespace {

using Lines = std::vector<std::string>;
using testing::FakeCluster;
using testing::RecordingContext;
using testing::TempDir;

// Keyed as namespace/name, the form the fake's log lines use.
const std::string CM = "ns/orvane-pvc-authorized-keys";
const std::string POD = "ns/orvane-pvc-rsync-data";

// One run of k8s pvc rsync: a home folder with both key files (unless a case removes one), the fake cluster.
struct CopyRun {
    TempDir home{"orvane-home"};
    RecordingContext rc;
    FakeCluster cluster;

    // Both key files exist by default. Cases remove one to test the checks.
    CopyRun() {
        rc.ctx.kubeConfigFile = "/kubeconfig";
        rc.ctx.homeDir = home.str();
        rc.ctx.pvcRsyncImage = "registry.test/pvc-rsync:latest";
        std::filesystem::create_directory(home.path / ".ssh");
        std::ofstream(home.path / ".ssh" / "id_rsa") << "private";
        std::ofstream(home.path / ".ssh" / "id_rsa.pub") << "ssh-rsa AAAA user@host\n";
    }
    void run(const std::string& src = ":/www/", const std::string& dst = "backup/") {
        rsyncPVC(rc.ctx, "ns", "data", src, dst, cluster.access());
    }
};

// The lines and the log of a whole copy, the pod on any node.
const Lines COPY_MESSAGES = {"ConfigMap: ns orvane-pvc-authorized-keys created",
                             "No pod found with the PVC mounted. Will use any node",
                             "Pod: ns orvane-pvc-rsync-data created",
                             "Pod: ns orvane-pvc-rsync-data is running",
                             "Waiting 5 seconds for the openssh server to be ready",
                             "Pod: ns orvane-pvc-rsync-data deleted",
                             "ConfigMap: ns orvane-pvc-authorized-keys deleted"};
// The log of a full run. The pod list comes after the ConfigMap, the five-second pause after the
// pod is running, and both deletes after rsync and the end of the forward.
const Lines COPY_LOG = {"open /kubeconfig",
                        "create ConfigMap " + CM + " with authorized_keys",
                        "list Pods ns",
                        "create Pod " + POD + " on any node",
                        "get Pod " + POD,
                        "pause 5 s",
                        "forward " + POD + " 20000 -> 22",
                        "run rsync --compress-level=9 --delete -zrtve ssh -o StrictHostKeyChecking=no -o "
                        "UserKnownHostsFile=/dev/null -p 24242 -l root -- 127.0.0.1:/data/www/ backup/",
                        "expect the forward's loss",
                        "delete Pod " + POD,
                        "delete ConfigMap " + CM};

// Clamped, so a count past the end yields the whole list.
Lines firstOf(const Lines& lines, size_t n) { return Lines(lines.begin(), lines.begin() + std::min(n, lines.size())); }

TEST(RsyncPvcTest, StagesInOrderAndEachFailureStopsWithItsLine) {
    const ApiError refused{"E", "Forbidden", 403};
    const ApiError exists{"exists", "AlreadyExists", 409};
    struct Case {
        const char* title;
        std::function<void(FakeCluster&)> setUp;
        size_t messages;  // how many lines of the whole copy are written
        Lines errors;
        size_t logged;  // how many entries of the whole copy's log are made
    };
    const std::vector<Case> cases = {
        {"the whole copy, then both objects deleted", [](FakeCluster&) {}, 99, {}, 99},
        {"no cluster",
         [](FakeCluster& f) { f.openProblem = "invalid configuration: no server found"; },
         0,
         {"invalid configuration: no server found"},
         1},
        {"ConfigMap refused",
         [&](FakeCluster& f) { f.failures["create ConfigMap " + CM + " with authorized_keys"] = refused; },
         0,
         {"Failed to create ConfigMap: E"},
         2},
        {"Pod list", [&](FakeCluster& f) { f.failures["list Pods ns"] = refused; }, 1, {"E"}, 3},
        {"Pod refused",
         [&](FakeCluster& f) { f.failures["create Pod " + POD + " on any node"] = refused; },
         2,
         {"Failed to create Pod: E"},
         4},
        {"Pod lookup", [&](FakeCluster& f) { f.failures["get Pod " + POD] = refused; }, 3, {"Failed to get Pod: E"}, 5},
        {"port forward",
         [](FakeCluster& f) { f.forwardProblem = "unable to upgrade connection"; },
         5,
         {"Failed to forward port: unable to upgrade connection"},
         7},
        {"rsync: the pod and the ConfigMap stay",
         [](FakeCluster& f) { f.programProblem = "exit status 23"; },
         5,
         {"Failed to run rsync: exit status 23"},
         8},
        {"Pod delete: the ConfigMap stays",
         [&](FakeCluster& f) { f.failures["delete Pod " + POD] = refused; },
         5,
         {"Failed to delete Pod: E"},
         10},
        {"ConfigMap delete",
         [&](FakeCluster& f) { f.failures["delete ConfigMap " + CM] = refused; },
         6,
         {"Failed to delete ConfigMap: E"},
         11},
    };
    for (const auto& c : cases) {
        CopyRun run;
        c.setUp(run.cluster);
        run.run();
        EXPECT_EQ(run.rc.messages, firstOf(COPY_MESSAGES, c.messages)) << c.title;
        EXPECT_EQ(run.rc.errors, c.errors) << c.title;
        EXPECT_EQ(run.cluster.log, firstOf(COPY_LOG, c.logged)) << c.title;
    }

    // Objects a run before left behind are taken over: the ConfigMap replaced, the Pod used as it is.
    CopyRun run;
    // AlreadyExists on create: the ConfigMap is then updated, and the Pod is used as it stands.
    run.cluster.failures["create ConfigMap " + CM + " with authorized_keys"] = exists;
    run.cluster.failures["create Pod " + POD + " on any node"] = exists;
    run.run();
    Lines messages = COPY_MESSAGES;
    messages.erase(messages.begin());  // no line for the update
    messages[1] = "Pod: ns orvane-pvc-rsync-data already exists";
    EXPECT_EQ(run.rc.messages, messages);
    EXPECT_TRUE(run.rc.errors.empty());
    Lines log = COPY_LOG;
    // The update follows the failed create, before the pod list.
    log.insert(log.begin() + 2, "update ConfigMap " + CM);
    EXPECT_EQ(run.cluster.log, log);

    CopyRun failedUpdate;
    failedUpdate.cluster.failures["create ConfigMap " + CM + " with authorized_keys"] = exists;
    failedUpdate.cluster.failures["update ConfigMap " + CM] = refused;
    failedUpdate.run();
    EXPECT_TRUE(failedUpdate.rc.messages.empty());
    EXPECT_EQ(failedUpdate.rc.errors, Lines{"Failed to update ConfigMap: E"});
    // A failed update ends the copy before the pod list, with no lines printed.
    EXPECT_EQ(failedUpdate.cluster.log, (Lines{COPY_LOG[0], COPY_LOG[1], "update ConfigMap " + CM}));
}

// One PVC volume per pod, so a pod mounts exactly the claim given.
Pod podWithClaim(const std::string& name, const std::string& node, const std::string& claim) {
    Pod p;
    p.metadata = {"ns", name};
    p.spec.nodeName = node;
    p.spec.volumes = {Volume{"v", std::nullopt, PersistentVolumeClaimVolumeSource{claim}}};
    return p;
}

// The last pod mounting "data" other than the copy pod is web-2, so the pod is pinned to n2.
TEST(RsyncPvcTest, TheCopyPodGoesToTheNodeOfTheLastPodWithTheClaim) {
    CopyRun run;
    run.cluster.pods = {podWithClaim("web-1", "n1", "data"), podWithClaim("other", "n9", "logs"),
                        podWithClaim("web-2", "n2", "data"),
                        podWithClaim("orvane-pvc-rsync-data", "n3", "data")};  // a leftover copy pod does not count
    run.run();
    // This line takes the place of the "Will use any node" line, and the create entry names the
    // node.
    EXPECT_EQ(run.rc.messages[1], "The PVC is mounted on node: n2");
    EXPECT_EQ(run.cluster.log[3], "create Pod " + POD + " on n2");
}

// The namespace is checked before even the open, so the log stays empty. The key files are checked
// after the open but before any other call. When both files are missing, the private key is
// reported.
TEST(RsyncPvcTest, KeyFilesAndTextsAreCheckedBeforeTheClusterIsAsked) {
    struct Case {
        const char* title;
        std::vector<const char*> removed;  // key files taken away
        std::string namespace_;
        std::string error;
        Lines log;
    };
#ifdef _WIN32
    const std::string ssh = "<home>\\.ssh\\";  // joined with the platform's separator
#else
    const std::string ssh = "<home>/.ssh/";
#endif
    const std::string advice = ". Run \"ssh-keygen -t rsa -b 2048\"";
    const std::vector<Case> cases = {
        {"no private key",
         {"id_rsa"},
         "ns",
         "SSH private key file does not exist: " + ssh + "id_rsa" + advice,
         {"open /kubeconfig"}},
        {"no public key",
         {"id_rsa.pub"},
         "ns",
         "SSH public key file does not exist: " + ssh + "id_rsa.pub" + advice,
         {"open /kubeconfig"}},
        {"neither: the private key is named",
         {"id_rsa", "id_rsa.pub"},
         "ns",
         "SSH private key file does not exist: " + ssh + "id_rsa" + advice,
         {"open /kubeconfig"}},
        {"a namespace that is not UTF-8", {}, "n\xffs", "Invalid namespace: \"n\\xffs\" is not valid UTF-8", {}},
    };
    for (const auto& c : cases) {
        CopyRun run;
        for (const char* file : c.removed) std::filesystem::remove(run.home.path / ".ssh" / file);
        rsyncPVC(run.rc.ctx, c.namespace_, "data", ":", "x", run.cluster.access());
        std::string error = c.error;
        // Puts the temporary home's path in place of the six-character "<home>" marker.
        if (auto at = error.find("<home>"); at != std::string::npos) error.replace(at, 6, run.home.str());
        EXPECT_EQ(run.rc.errors, Lines{error}) << c.title;
        EXPECT_TRUE(run.rc.messages.empty()) << c.title;
        EXPECT_EQ(run.cluster.log, c.log) << c.title;
    }
}

}  // namespace
}  // namespace orvane
