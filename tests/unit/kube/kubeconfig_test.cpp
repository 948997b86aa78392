/*
 * Tests for parseKubeConfig. A fixture writes a minimal kubeconfig into a fresh temporary folder
 * and selects its one context, cluster and user, splicing in YAML that each test supplies for the
 * user and the cluster. The tests check several rules. Inline data beats file references, and
 * relative paths resolve against the config folder. Exec plugin settings are read with their
 * defaults. Bad or NUL-carrying values are refused. Each error message takes one of three exact
 * forms.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/go_quote.hpp"
#include "kube/kubeconfig.hpp"
#include "test_helpers.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, so files written by one test cannot satisfy another.
class KubeConfigTest : public ::testing::Test {
protected:
    // The certs subfolder must exist before write() puts files in it, because an ofstream does not
    // create missing directories.
    void SetUp() override { fs::create_directories(dir_ / "certs"); }
    // Paths are relative to dir_. The temporary stream is flushed and closed at the end of the
    // statement, so the file is complete before parse() reads it.
    void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
    // Both fragments are pasted verbatim, so each line must carry its own indentation. That is
    // four spaces under user: or under the cluster mapping after server:. The default empty
    // cluster text leaves only the server field.
    tl::expected<KubeconfigContext, std::string> parse(const std::string& users, const std::string& cluster = "") {
        std::string text =
            "current-context: ctx\n"
            "contexts:\n- name: ctx\n  context: {cluster: c, user: u}\n"
            "clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:6443\n" +
            cluster + "users:\n- name: u\n  user:\n" + users;
        // The second argument is the file name that error messages quote. The third is the folder
        // that relative certificate, token and command paths are joined to.
        return parseKubeConfig(text, (dir_ / "config").string(), dir_.string());
    }
    // temp_ is declared before dir_ because members are initialised in declaration order. dir_
    // reads temp_.path, which must already exist.
    testing::TempDir temp_{"orvane-kubeconfig"};
    const fs::path dir_ = temp_.path;
};

// client-key names a file and client-key-data is also given, so the data value must be the one
// kept. Fields with only a file reference are read from files under certs/.
TEST_F(KubeConfigTest, DataFieldsWinAndFilesAreRelativeToTheConfigFolder) {
    write("certs/ca.pem", "CA FROM FILE");
    write("certs/client.pem", "CERT FROM FILE");
    write("certs/client.key", "KEY FROM FILE");
    // The surrounding whitespace and the newline are expected to be trimmed from the token.
    write("token", "  file-token\n");
    auto sel = parse(
        "    client-certificate: certs/client.pem\n    client-key: certs/client.key\n"
        "    client-key-data: " +
            base64Encode("KEY FROM DATA") + "\n    tokenFile: token\n",
        "    certificate-authority: certs/ca.pem\n    tls-server-name: api.internal\n"
        "    proxy-url: http://127.0.0.1:3128\n");
    // ASSERT stops the test here and prints the parser's error, so the later lines never
    // dereference a failed result.
    ASSERT_TRUE(sel) << sel.error();
    EXPECT_EQ(sel->config.caData, "CA FROM FILE");
    EXPECT_EQ(sel->config.clientCertData, "CERT FROM FILE");
    EXPECT_EQ(sel->config.clientKeyData, "KEY FROM DATA");
    EXPECT_EQ(sel->config.bearerToken, "file-token");
    EXPECT_EQ(sel->config.tlsServerName, "api.internal");
    EXPECT_EQ(sel->config.proxyUrl, "http://127.0.0.1:3128");
    // The user block has no exec section, so no plugin is selected.
    EXPECT_FALSE(sel->exec);
}

TEST_F(KubeConfigTest, ExecPluginFields) {
    auto sel = parse(
        "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
        "      command: bin/plugin\n      args: [get-token, --fast]\n"
        "      env: [{name: A, value: '1'}, {name: B}]\n      provideClusterInfo: true\n"
        "      installHint: get it\n");
    ASSERT_TRUE(sel) << sel.error();
    ASSERT_TRUE(sel->exec);
    // The command contains a separator, so it is resolved against the config folder.
    EXPECT_EQ(sel->exec->command, (dir_ / "bin" / "plugin").string());  // joined with the platform's separator
    EXPECT_EQ(sel->exec->args, (std::vector<std::string>{"get-token", "--fast"}));
    ASSERT_EQ(sel->exec->env.size(), 2u);
    EXPECT_EQ(sel->exec->env[0].value, "1");
    // An env entry without a value still counts and gets an empty value.
    EXPECT_EQ(sel->exec->env[1].value, "");
    EXPECT_TRUE(sel->exec->provideClusterInfo);
    EXPECT_EQ(sel->exec->interactiveMode, "IfAvailable");  // the v1beta1 default

    // The v1 apiVersion is accepted along with an explicit interactiveMode.
    auto bare = parse(
        "    exec: {apiVersion: client.authentication.k8s.io/v1, command: plugin, interactiveMode: Never}\n");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->exec->command, "plugin");  // a bare name is looked up in the search path
}

// Every case must fail, and its message must contain the expected text. The messages are not
// compared whole, so a case can give just the distinctive part.
TEST_F(KubeConfigTest, Refusals) {
    struct Case {
        std::string users, cluster, expected;
    };
    std::vector<Case> cases = {
        {"    token: t\n", "    insecure-skip-tls-verify: yes-please\n",
         "field insecure-skip-tls-verify is not a boolean"},
        {"    token: t\n",
         "    insecure-skip-tls-verify: true\n    certificate-authority-data: " + base64Encode("x") + "\n",
         "root certificates file with the insecure flag is not allowed"},
        {"    exec: {apiVersion: client.authentication.k8s.io/v2, command: p}\n", "", "invalid apiVersion"},
        {"    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p, interactiveMode: Sometimes}\n", "",
         "invalid interactiveMode for u: \"Sometimes\""},
        {"    exec: {apiVersion: client.authentication.k8s.io/v1beta1}\n", "", "command must be specified for u"},
        {"    client-certificate-data: " + base64Encode("c") + "\n", "",
         "client-key-data or client-key must be specified"},
        {"    tokenFile: missing-token\n", "", "unable to read tokenFile"},
        // texts that a NUL would cut short where the connection or the plugin's launch takes them, or an "="
        // turn into another variable
        {"    token: t\n", "    tls-server-name: \"k.test\\0.evil\"\n",
         "invalid configuration: the tls-server-name of cluster \"c\" holds a NUL character"},
        {"    token: t\n", "    proxy-url: \"http://127.0.0.1:3128\\0x\"\n",
         "invalid configuration: the proxy-url of cluster \"c\" holds a NUL character"},
        {"    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: \"p\\0--evil\"}\n", "",
         "invalid configuration: exec plugin of u: its command holds a NUL character"},
        {"    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p, args: [a, \"b\\0c\"]}\n", "",
         "invalid configuration: exec plugin of u: an argument holds a NUL character"},
        {"    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p, env: [{name: \"PATH=/x:\", "
         "value: y}]}\n",
         "", "invalid configuration: exec plugin of u: an env entry holds a NUL character or a name with \"=\""},
        {"    exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: p, env: [{name: A, value: "
         "\"1\\0\"}]}\n",
         "", "exec plugin of u: an env entry holds a NUL character or a name with \"=\""},
    };
    // Inside double quotes, YAML turns \0 into a real NUL byte. Those cases therefore reach the
    // parser with an embedded NUL rather than a backslash.
    for (const auto& c : cases) {
        auto sel = parse(c.users, c.cluster);
        ASSERT_FALSE(sel) << c.expected;
        EXPECT_NE(sel.error().find(c.expected), std::string::npos) << sel.error();
    }
}

// Messages are compared exactly. Type errors in the file get the quoted file name, as in "error
// loading config file" plus goQuote(config). Empty input and unreadable token files get "invalid
// configuration:". A missing context gets neither prefix.
TEST_F(KubeConfigTest, ErrorsAreShownBareAsInvalidOrWithTheFileName) {
    const std::string config = (dir_ / "config").string();
    // The expected message names the absolute path. This shows that tokenFile was joined to the
    // config folder before the open failed.
    const std::string token = (dir_ / "missing-token").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "invalid configuration: no configuration has been provided"},
        {"current-context: gone\ncontexts: []\n", "context was not found for specified context: gone"},
        {"current-context: ctx\ncontexts: {}\n",
         "error loading config file " + goQuote(config) + ": field contexts is not a list"},
        {"current-context: ctx\ncontexts:\n- name: ctx\n  context: {cluster: c, user: u}\n"
         "clusters:\n- name: c\n  cluster: {server: 'https://k', insecure-skip-tls-verify: maybe}\n",
         "error loading config file " + goQuote(config) + ": field insecure-skip-tls-verify is not a boolean"},
        {"current-context: ctx\ncontexts:\n- name: ctx\n  context: {cluster: c, user: u}\n"
         "clusters:\n- name: c\n  cluster: {server: 'https://k'}\n"
         "users:\n- name: u\n  user: {tokenFile: missing-token}\n",
         "invalid configuration: unable to read tokenFile " + token + " for user \"u\" due to open " + token +
             ": No such file or directory"},
    };
    for (const auto& [text, expected] : cases) {
        // The raw text is passed directly, bypassing the fixture, so malformed or empty documents
        // can be tried.
        auto sel = parseKubeConfig(text, config, dir_.string());
        ASSERT_FALSE(sel) << text;
        EXPECT_EQ(sel.error(), expected);
    }
}

}  // namespace
}  // namespace orvane
