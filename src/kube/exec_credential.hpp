#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include <tl/expected.hpp>

#include "kube/cluster_connection.hpp"

namespace orvane {

struct ExecConfig;

inline constexpr const char* EXEC_API_V1 = "client.authentication.k8s.io/v1";
inline constexpr const char* EXEC_API_V1BETA1 = "client.authentication.k8s.io/v1beta1";

// The most a credential plugin may write to its standard output (a token or a certificate with its key
// takes a few KiB), and how long it may take to exit: long enough for an interactive login.
inline constexpr size_t MAX_EXEC_CREDENTIAL_BYTES = 16u << 20;
inline constexpr std::chrono::milliseconds EXEC_PLUGIN_TIMEOUT = std::chrono::minutes(5);

// What a credential plugin gave: a bearer token, or a client certificate with its key (PEM).
struct ExecCredential {
    std::string token;
    std::string clientCertificateData;
    std::string clientKeyData;
};

// The KUBERNETES_EXEC_INFO value: an ExecCredential object whose "spec" field tells the plugin how it runs
// (interactive or not; the cluster's connection data when provideClusterInfo is set). An error text when a
// text of the cluster's that it would carry is not valid UTF-8.
tl::expected<std::string, std::string> execInfoJson(const ExecConfig& exec, const ClusterConnection& cluster,
                                                    bool interactive);

// Decodes the plugin's standard output. The error texts never quote the output.
tl::expected<ExecCredential, std::string> parseExecCredential(const std::string& output, const std::string& apiVersion);

// The plugin's environment: base (the tool's own, "NAME=value" each), then the plugin's env entries, then
// KUBERNETES_EXEC_INFO (execInfo); a later entry of a name replaces an earlier one in its place. With
// namesIgnoreCase (as on Windows) names that differ only in ASCII case are one name, and the later spelling
// stands. A name may begin with "=" (Windows keeps each drive's working folder as "=C:=C:\dir").
std::vector<std::string> pluginEnvironment(const std::vector<std::string>& base, const ExecConfig& exec,
                                           const std::string& execInfo, bool namesIgnoreCase);

// Runs the plugin (no shell: the command and its arguments go straight to the program), with the
// process environment plus the plugin's env entries and KUBERNETES_EXEC_INFO, standard error passed
// through, standard input only when interactive. The run ends when the plugin exits, even if a child it
// left behind still holds its standard output; a plugin that has not exited after timeout is killed.
// Gives the decoded credential or an error text.
tl::expected<ExecCredential, std::string> runExecCredentialPlugin(
    const ExecConfig& exec, const ClusterConnection& cluster, std::chrono::milliseconds timeout = EXEC_PLUGIN_TIMEOUT);

}  // namespace orvane
