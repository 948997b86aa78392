/*
 * Tests the pure parts of copying to or from a PVC with rsync. These are mapping ":"-prefixed
 * claim paths into the copy pod's mount, finding claim paths that climb above it, the exact rsync
 * argument vector, and the checks on names and paths before anything is sent. The rest covers the
 * image setting, the JSON of the ConfigMap and Pod objects, and the choice of node from the pods
 * that mount the claim. Each function is called directly with plain values, with no cluster or
 * fake involved.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/k8s/pvc_rsync_plan.hpp"

using namespace orvane;

TEST(PvcRsyncPlan, MapsClaimPathsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {":", "127.0.0.1:/data"},
        {":/", "127.0.0.1:/data/"},
        {":/img/a.png", "127.0.0.1:/data/img/a.png"},
        {":img", "127.0.0.1:/dataimg"},
        {"::x", "127.0.0.1:/data:x"},
        {"./local/", "./local/"},
        {"", ""},
        {"host:/x", "host:/x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(mapRsyncPath(in), out) << in;
}

// Judged on the mapped path segment by segment. Going above /data at any point counts, even when a
// later segment comes back inside. Local paths are never checked.
TEST(PvcRsyncPlan, ClaimPathsThatClimbAboveTheClaimAreFound) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {":", false},        {":/", false},
        {":/a/../b", false}, {":/a/./../..x", false},  // "..x" is a name
        {":img", false},                               // "/dataimg": glued to the mount, no climb
        {":..", false},                                // "/data..": a name
        {":/..", true},      {":/../", true},
        {":/a/../..", true}, {":/a/../../data/a", true},  // climbs out even when it comes back
        {":/.//..", true},   {":img/..", true},           // "/dataimg/..": the pod's root
        {"../local", false}, {"/data/../x", false},       // local paths are the user's own
    };
    for (const auto& [path, climbs] : cases) EXPECT_EQ(claimPathClimbsOut(path), climbs) << path;
}

// The port goes into the ssh command after -p. The "--" makes rsync read a path that starts with
// "-", such as "-n2024", as a path.
TEST(PvcRsyncPlan, ArgumentVectorIsExact) {
    EXPECT_EQ(
        rsyncArguments(23456, "127.0.0.1:/data/", "-n2024"),
        (std::vector<std::string>{"rsync", "--compress-level=9", "--delete", "-zrtve",
                                  "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p 23456 -l root",
                                  "--", "127.0.0.1:/data/", "-n2024"}));
}

// Each case has one fault. The namespace, the PVC name and the image must be valid UTF-8, shown
// with the bad bytes escaped as \x. The PVC name may not hold '/' or '%'. Either path may climb
// out of the claim. A name of ".." is accepted.
TEST(PvcRsyncPlan, TextsThatCannotGoIntoARequestOrLeaveTheClaimAreRefused) {
    struct Case {
        std::string namespace_, pvcName, image, srcPath, dstPath, line;
    };
    const std::string img = "docker.io/orvane/pvc-rsync:latest";
    const std::vector<Case> cases = {
        {"ns", "claim", img, "./in/", ":/", ""},
        {"ns", "claim.v2-x", "registry.local/é:7", ":/", "./out", ""},  // UTF-8 beyond ASCII is text
        {"ns", "..", img, ":/", "./out", ""},                           // the pod's name is one segment still
        {"ns\xff", "claim", img, ":/", "./out", "Invalid namespace: \"ns\\xff\" is not valid UTF-8"},
        {"ns", "c\xe2\x82", img, ":/", "./out", "Invalid PVC name: \"c\\xe2\\x82\" is not valid UTF-8"},
        {"ns", "a/b", img, ":/", "./out", "Invalid PVC name: \"a/b\" may not contain '/'"},
        {"ns", "a%2f", img, ":/", "./out", "Invalid PVC name: \"a%2f\" may not contain '%'"},
        {"ns", "claim", "img\xc0\xaf", ":/", "./out",
         "Invalid ORVANE_PVC_RSYNC_IMAGE: \"img\\xc0\\xaf\" is not valid UTF-8"},
        {"ns", "claim", img, ":/../etc", "./out", "Invalid path: \":/../etc\" climbs above the PVC's root"},
        {"ns", "claim", img, "./in/", ":/..", "Invalid path: \":/..\" climbs above the PVC's root"},
    };
    for (const auto& c : cases) {
        auto checked = checkCopyTexts({c.namespace_, c.pvcName, c.image, c.srcPath, c.dstPath});
        // Success maps to "", so one column covers both outcomes.
        EXPECT_EQ(checked ? "" : checked.error(), c.line) << c.line;
    }
}

TEST(PvcRsyncPlan, ImageConstantAndOverride) {
    EXPECT_EQ(pvcRsyncImage(std::nullopt), "docker.io/orvane/pvc-rsync:latest");
    // An empty override counts as none.
    EXPECT_EQ(pvcRsyncImage(std::string()), "docker.io/orvane/pvc-rsync:latest");
    EXPECT_EQ(pvcRsyncImage(std::string("registry.local/ops/rsync:7")), "registry.local/ops/rsync:7");
}

TEST(PvcRsyncPlan, ObjectsCarryExactlyTheirFields) {
    // Compared as whole JSON values, so an extra or missing key fails just like a wrong value.
    EXPECT_EQ(configMapToJson(authorizedKeysConfigMap("ns", "ssh-rsa AAAA me\n")),
              nlohmann::json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
                  "metadata":{"namespace":"ns","name":"orvane-pvc-authorized-keys"},
                  "data":{"authorized_keys":"ssh-rsa AAAA me\n"}})"));
    const auto pinned = nlohmann::json::parse(R"({"apiVersion":"v1","kind":"Pod",
        "metadata":{"namespace":"ns","name":"orvane-pvc-rsync-claim"},
        "spec":{"restartPolicy":"Always","nodeSelector":{"kubernetes.io/hostname":"node-2"},
          "containers":[{"name":"ssh","image":"img:latest","imagePullPolicy":"Always",
            "ports":[{"name":"ssh","containerPort":22}],
            "volumeMounts":[{"name":"ssh","mountPath":"/config"},{"name":"data","mountPath":"/data"}]}],
          "volumes":[{"name":"ssh","configMap":{"name":"orvane-pvc-authorized-keys"}},
                     {"name":"data","persistentVolumeClaim":{"claimName":"claim"}}]}})");
    // A node pins the pod with a nodeSelector on kubernetes.io/hostname.
    EXPECT_EQ(podToJson(rsyncPod("ns", "orvane-pvc-rsync-claim", "claim", "node-2", "img:latest")), pinned);
    auto anyNode = pinned;
    anyNode["spec"].erase("nodeSelector");
    // An empty node leaves out the nodeSelector key entirely, not as an empty map.
    EXPECT_EQ(podToJson(rsyncPod("ns", "orvane-pvc-rsync-claim", "claim", "", "img:latest")), anyNode);
}

TEST(PvcRsyncPlan, NodeSearchLastMatchWinsAndSkipsTheCopyPod) {
    auto pod = [](std::string name, std::string node, std::vector<std::string> claims) {
        Pod p;
        p.metadata.name = std::move(name);
        p.spec.nodeName = std::move(node);
        // Each pod also has a ConfigMap volume named "claim", showing that only PVC volumes are
        // matched.
        p.spec.volumes.push_back(Volume{"cfg", ConfigMapVolumeSource{"claim"}, std::nullopt});
        for (auto& c : claims)
            p.spec.volumes.push_back(Volume{"v", std::nullopt, PersistentVolumeClaimVolumeSource{c}});
        return p;
    };
    struct Case {
        std::vector<Pod> pods;
        std::string node;
    };
    // The last pod whose PVC volumes name the claim exactly gives the node, even an empty one. The
    // pod with the copy pod's own name is skipped, and no match gives "".
    const std::vector<Case> cases = {
        {{}, ""},
        {{pod("a", "n1", {"other"}), pod("b", "n2", {"Claim", "claim2"})}, ""},  // byte-for-byte only
        {{pod("a", "n1", {"claim"}), pod("b", "n2", {"x", "claim"}), pod("c", "n3", {})}, "n2"},
        {{pod("a", "n1", {"claim"}), pod("b", "", {"claim"})}, ""},  // an unscheduled last match wins too
        {{pod("a", "n1", {"claim"}), pod("orvane-pvc-rsync-claim", "n9", {"claim"})}, "n1"},
    };
    for (const auto& c : cases) EXPECT_EQ(findClaimNode(c.pods, "claim", "orvane-pvc-rsync-claim"), c.node);
}
