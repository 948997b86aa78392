/*
 * Checks resolveSettings with fake inputs: Fixture serves environment variables from a map and
 * files from another map, recording each path read, so tests can check both the resolved Settings
 * and which files were opened. The cases cover defaults under the home folder, empty variables
 * counting as unset, variables winning over files, and file contents kept byte for byte.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/settings.hpp"
#include "commands/k8s/cluster_access.hpp"
#include "commands/k8s/pvc_rsync_plan.hpp"

using namespace orvane;

namespace {
// A path the tool joins, written with "/": on Windows the parts are joined with backslashes.
std::string joined(std::string path) {
#ifdef _WIN32
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
#endif
    return path;
}

struct Fixture {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;
    std::vector<std::string> reads;
    // A variable is unset when absent from env; a file missing from files fails as an open with
    // ENOENT, like a real missing file.
    Settings resolve(const std::string& home) {
        return resolveSettings(
            [&](const std::string& n) -> std::optional<std::string> {
                auto it = env.find(n);
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            home,
            [&](const std::string& p) -> tl::expected<std::string, FileFailure> {
                reads.push_back(p);
                auto it = files.find(p);
                if (it == files.end()) return tl::unexpected(FileFailure{"open", ENOENT});
                return it->second;
            });
    }
};
}  // namespace

TEST(Settings, DefaultsComeFromTheHomeFolder) {
    Fixture f;
    Settings s = f.resolve("/home/op");
    EXPECT_EQ(s.configDirectory, joined("/home/op/.config/orvane"));
    EXPECT_EQ(s.ipfsApi, "");
    EXPECT_EQ(s.ipfsGateway, DEFAULT_IPFS_GATEWAY);
    EXPECT_EQ(s.kubeConfigFile, joined("/home/op/.kube/config"));
    EXPECT_EQ(s.homeDir, "/home/op");
    EXPECT_EQ(s.pvcRsyncImage, PVC_RSYNC_IMAGE);
    EXPECT_EQ(s.ingressPageSize, INGRESS_PAGE_SIZE);
    // With no IPFS_PATH, both node files are looked up under ~/.ipfs; their absence leaves the API
    // empty and the gateway at its default.
    EXPECT_EQ(f.reads, (std::vector<std::string>{joined("/home/op/.ipfs/api"), joined("/home/op/.ipfs/gateway")}));
}

TEST(Settings, EmptyVariablesCountAsUnsetAndAnUnknownHomeGivesRelativePaths) {
    Fixture f;
    f.env = {{"ORVANE_CONFIG_DIR", ""},
             {"IPFS_PATH", ""},
             {"KUBECONFIG", ""},
             {"IPFS_API", ""},
             {"ORVANE_PVC_RSYNC_IMAGE", ""}};
    // An empty home yields paths relative to the working folder.
    Settings s = f.resolve("");
    EXPECT_EQ(s.pvcRsyncImage, PVC_RSYNC_IMAGE);
    EXPECT_EQ(s.configDirectory, joined(".config/orvane"));
    EXPECT_EQ(s.kubeConfigFile, joined(".kube/config"));
    EXPECT_EQ(f.reads.front(), joined(".ipfs/api"));
}

TEST(Settings, VariablesWinAndFilesAreTakenByteForByte) {
    Fixture f;
    f.env = {{"ORVANE_CONFIG_DIR", "/cfg/"},
             {"IPFS_PATH", "/repo"},
             {"KUBECONFIG", "/a:/b"},
             {"ORVANE_PVC_RSYNC_IMAGE", "registry.local/ops/rsync:7"},
             {"ORVANE_K8S_LIST_PAGE_SIZE", "25"}};
    // The API file's trailing newline is kept in ipfsApi, and an empty gateway file falls back to
    // the default.
    f.files = {{joined("/repo/api"), "/ip4/127.0.0.1/tcp/5001\n"}, {joined("/repo/gateway"), ""}};
    Settings s = f.resolve("/home/op");
    EXPECT_EQ(s.configDirectory, "/cfg/");
    EXPECT_EQ(s.ipfsApi, "/ip4/127.0.0.1/tcp/5001\n");
    EXPECT_EQ(s.ipfsGateway, DEFAULT_IPFS_GATEWAY);  // an empty gateway file gives the default
    EXPECT_EQ(s.kubeConfigFile, "/a:/b");            // one path, never split
    EXPECT_EQ(s.pvcRsyncImage, "registry.local/ops/rsync:7");
    // The page-size variable is parsed as a number: "25" gives 25.
    EXPECT_EQ(s.ingressPageSize, 25u);

    Fixture g;
    g.env = {{"IPFS_API", "/dns4/node/tcp/5001"}, {"IPFS_GATEWAY", "http://gw"}, {"IPFS_PATH", "/repo"}};
    g.files = {{joined("/repo/api"), "ignored"}};
    Settings t = g.resolve("/home/op");
    EXPECT_EQ(t.ipfsApi, "/dns4/node/tcp/5001");
    EXPECT_EQ(t.ipfsGateway, "http://gw");
    // When both IPFS_API and IPFS_GATEWAY are set, no file is read, even one that exists.
    EXPECT_TRUE(g.reads.empty());  // neither file is opened when its variable is set
}
