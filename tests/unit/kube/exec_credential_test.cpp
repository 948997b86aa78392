/*
 * Tests running a kubeconfig exec credential plugin: the ExecCredential JSON passed to it, the
 * refusal of cluster texts that are not UTF-8, the decoding of the plugin's output, the
 * environment given to the plugin, and the time bound on a plugin that does not exit. Error texts
 * are compared whole. Several cases check that a token or other secret texts from the cluster or
 * from the plugin's output never appear in what is returned.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "kube/exec_credential.hpp"
#include "kube/kubeconfig.hpp"
#include "test_helpers.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The cluster section is added only when provideClusterInfo is set, and the bearer token is never
// part of it.
TEST(ExecCredentialTest, InfoCarriesClusterOnlyWhenAsked) {
    ExecConfig exec;
    exec.apiVersion = EXEC_API_V1;
    ClusterConnection cluster;
    cluster.server = "https://k:6443";
    cluster.caData = "PEM";
    cluster.bearerToken = "never-sent";
    // Without provideClusterInfo the spec holds only the interactive flag.
    auto info = nlohmann::json::parse(execInfoJson(exec, cluster, false).value());
    EXPECT_EQ(info["kind"], "ExecCredential");
    EXPECT_EQ(info["spec"], nlohmann::json({{"interactive", false}}));
    exec.provideClusterInfo = true;
    info = nlohmann::json::parse(execInfoJson(exec, cluster, true).value());
    EXPECT_EQ(info["spec"]["cluster"]["server"], "https://k:6443");
    // The CA data goes into the JSON base64-encoded.
    EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], base64Encode("PEM"));
    // The whole document is searched, so the token cannot hide in any field.
    EXPECT_EQ(info.dump().find("never-sent"), std::string::npos);
}

// Each of three cluster texts is spoiled by appending a 0xff byte. This matters only when the
// cluster info is sent, and the refusal comes back as an error value rather than a JSON exception.
TEST(ExecCredentialTest, ClusterTextsThatAreNotUtf8AreRefusedNotThrown) {
    ExecConfig exec;
    exec.apiVersion = EXEC_API_V1;
    exec.command = "/bin/true";  // never started: the refusal comes first
    exec.interactiveMode = "Never";
    ClusterConnection valid;
    valid.server = "https://k:6443";
    valid.tlsServerName = "k.test";
    valid.proxyUrl = "http://p:1";
    // Pointers to members let one loop spoil each field in turn, each paired with the name used in
    // the error text.
    const std::vector<std::pair<std::string ClusterConnection::*, std::string>> fields = {
        {&ClusterConnection::server, "server"},
        {&ClusterConnection::tlsServerName, "tls-server-name"},
        {&ClusterConnection::proxyUrl, "proxy-url"},
    };
    for (const auto& [field, name] : fields) {
        ClusterConnection cluster = valid;
        cluster.*field += "\xff";
        exec.provideClusterInfo = false;  // the cluster's texts are not sent
        EXPECT_TRUE(execInfoJson(exec, cluster, false)) << name;
        exec.provideClusterInfo = true;
        const std::string expected = "exec: the cluster's " + name + " is not valid UTF-8";
        auto info = execInfoJson(exec, cluster, false);
        ASSERT_FALSE(info) << name;
        EXPECT_EQ(info.error(), expected);
        // Running the plugin builds the same info first and returns its error unchanged, before
        // the command is started.
        auto ran = runExecCredentialPlugin(exec, cluster);
        ASSERT_FALSE(ran) << name;
        EXPECT_EQ(ran.error(), expected);
    }
}

// Error texts describe what is wrong without quoting the output, which the word secret placed in
// each input shows.
TEST(ExecCredentialTest, OutputDecodingNeverQuotesTheOutput) {
    auto ok = parseExecCredential(R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",
        "status":{"token":"tok","expirationTimestamp":"2030-01-01T00:00:00Z"}})",
                                  EXEC_API_V1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->token, "tok");
    // A version that is not a known one is reported only as another version, while a known older
    // version is named.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"secret-in-garbage", "not a JSON object"},
        {R"({"kind":"ExecCredential","apiVersion":"secret-version","status":{"token":"t"}})",
         "plugin returned version another version"},
        {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1","status":{"token":"t"}})",
         "plugin returned version client.authentication.k8s.io/v1beta1"},
        {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1"})", "didn't return a status"},
        {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{}})",
         "token or cert/key pair"},
        {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{"clientCertificateData":"secret-c"}})",
         "certificate data and key together"},
    };
    for (const auto& [output, expected] : bad) {
        auto r = parseExecCredential(output, EXEC_API_V1);
        ASSERT_FALSE(r) << output;
        // Each error must contain its expected phrase and must not contain the word secret
        // anywhere.
        EXPECT_NE(r.error().find(expected), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    }
}

// The plugin's env entries are merged into the tool's environment: a matching name is replaced in
// place, new names are appended, the last of duplicate entries wins, and KUBERNETES_EXEC_INFO
// comes last. The final flag chooses whether names are compared ignoring case. The tool's own
// KUBERNETES_EXEC_INFO, when case is ignored, is replaced in its place, spelled in upper case.
TEST(ExecCredentialTest, PluginEnvironmentReplacesNamesInPlaceAsThePlatformComparesThem) {
    ExecConfig exec;
    exec.env = {{"Path", "C:\\plugin"}, {"TOKEN", "t"}, {"TOKEN", "t2"}};
    // Entries that start with = hold per-drive folders on Windows and stay; odd has no = and is
    // missing from every expected result.
    const std::vector<std::string> base = {"=C:=C:\\work", "=D:=D:\\", "PATH=C:\\Windows", "HOME=h", "odd"};
    struct Case {
        bool ignoreCase;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // POSIX systems: "Path" and "PATH" are two variables.
        {false,
         {"=C:=C:\\work", "=D:=D:\\", "PATH=C:\\Windows", "HOME=h", "Path=C:\\plugin", "TOKEN=t2",
          "KUBERNETES_EXEC_INFO=info"}},
        // Windows: one variable, in the tool's place, spelled as the plugin's entry; each drive's entry stays.
        {true, {"=C:=C:\\work", "=D:=D:\\", "Path=C:\\plugin", "HOME=h", "TOKEN=t2", "KUBERNETES_EXEC_INFO=info"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pluginEnvironment(base, exec, "info", c.ignoreCase), c.expected) << c.ignoreCase;
    }
    // The tool's own KUBERNETES_EXEC_INFO (in any case where case is ignored) gives way to the plugin's.
    EXPECT_EQ(pluginEnvironment({"kubernetes_exec_info=old", "A=1"}, ExecConfig{}, "new", true),
              (std::vector<std::string>{"KUBERNETES_EXEC_INFO=new", "A=1"}));
}

// The plugin here is a POSIX shell and its pid is asked of the system with kill(pid, 0): kept to POSIX systems.
#ifndef _WIN32
TEST(ExecCredentialTest, APluginThatDoesNotExitIsKilledAfterTheBound) {
    ExecConfig exec;
    exec.apiVersion = EXEC_API_V1;
    exec.interactiveMode = "Never";
    exec.command = "sh";
    // Prints nothing and waits for an input that never comes; its pid goes to a file to see it gone.
    const testing::TempDir dir("orvane-plugin");
    const fs::path pidFile = dir.path / "pid";
    // $$ is the shell's pid, and exec lets sleep take over that same pid, so the pid written to
    // the file is the process that must be killed.
    exec.args = {"-c", "echo $$ > " + pidFile.string() + "; exec sleep 120"};
    // The third argument bounds the run at 1500 ms, which the error text then names.
    auto r = runExecCredentialPlugin(exec, ClusterConnection{}, std::chrono::milliseconds(1500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "exec: executable sh did not exit within 1500ms");
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only tests whether the pid still exists.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}
#else
TEST(ExecCredentialTest, APluginThatDoesNotExitIsStoppedAfterTheBound) {
    ExecConfig exec;
    exec.apiVersion = EXEC_API_V1;
    exec.interactiveMode = "Never";
    exec.command = "ping";
    exec.args = {"-n", "120", "127.0.0.1"};  // two minutes, a line a second
    const auto start = std::chrono::steady_clock::now();
    // ping would run for two minutes, so only the 1500 ms bound can end it early.
    auto r = runExecCredentialPlugin(exec, ClusterConnection{}, std::chrono::milliseconds(1500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "exec: executable ping did not exit within 1500ms");
    // The generous 60 s limit only shows that the run stopped long before ping would have ended by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
#endif

}  // namespace
}  // namespace orvane
