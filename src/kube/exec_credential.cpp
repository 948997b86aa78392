/*
 * Runs a kubeconfig exec credential plugin and decodes what it prints. runExecCredentialPlugin
 * first decides whether the plugin runs interactively and builds the KUBERNETES_EXEC_INFO text
 * with execInfoJson. It then spawns the plugin on a pipe, with the environment from
 * pluginEnvironment, and collects its output under a size and a time bound. It checks the exit
 * status and hands the text to parseExecCredential. Each step reports failure as an error text
 * through tl::expected, and no later step runs after a failure.
 */
#include "kube/exec_credential.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/child_process.hpp"
#include "base/interrupts.hpp"
#include "base/json_limits.hpp"
#include "base/strings.hpp"
#include "base/sys/system.hpp"
#include "base/sys/terminal.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/objects.hpp"

namespace orvane {

using nlohmann::json;

namespace {

// The install hint joined into one line.
std::string oneLine(const std::string& text) {
    std::string out;
    bool space = false;
    for (char ch : text) {
        if (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ') {
            // Only a pending flag is set here; the space is written just before the next visible
            // character, so leading and trailing runs vanish: "\n  apt install x\n" gives "apt
            // install x".
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(ch);
    }
    return out;
}

// "5m0s", "1.5s": how the wait bound is shown.
std::string durationText(std::chrono::milliseconds d) {
    // Traced: 300000 ms gives "5m0s"; 90000 gives "90s", not minutes with seconds; 1500 gives
    // "1500ms".
    const auto ms = d.count();
    if (ms % 60000 == 0) return fmt::format("{}m0s", ms / 60000);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

struct PluginResult {
    std::string output;
    int status = 0;  // as waitpid gives it
};

// Reads the plugin's standard output until the plugin has exited (not until every holder of the pipe
// has closed it: a child the plugin left behind may keep it open), at most MAX_EXEC_CREDENTIAL_BYTES of
// it and for at most timeout. Reaps the plugin; kills it first when it does not finish in time.
tl::expected<PluginResult, std::string> collectPluginOutput(ChildProcess& plugin, int readFd,
                                                            const std::string& command,
                                                            std::chrono::milliseconds timeout) {
    // The deadline is fixed once from the current time, so the whole read, however many reads it
    // takes, shares one timeout.
    auto collected = plugin.collectOutput(readFd, std::chrono::steady_clock::now() + timeout,
                                          MAX_EXEC_CREDENTIAL_BYTES);
    // Every early return kills and reaps the plugin, so no failed run leaves a process behind.
    if (!collected) {
        plugin.killAndWait();
        return tl::unexpected(fmt::format("exec: {}", collected.error()));
    }
    if (collected->end == CollectedOutput::End::TimedOut) {
        plugin.killAndWait();
        return tl::unexpected(
            fmt::format("exec: executable {} did not exit within {}", command, durationText(timeout)));
    }
    if (collected->end == CollectedOutput::End::TooLarge) {
        plugin.killAndWait();
        // Shifting right by 20 turns the byte bound into MiB: 16u << 20 shows as 16.
        return tl::unexpected(fmt::format("exec: executable {} wrote more than {} MiB to its standard output", command,
                                          MAX_EXEC_CREDENTIAL_BYTES >> 20));
    }
    // Reached only when the output ended because the plugin exited, so this wait reaps a finished
    // process; a failing wait reports its errno.
    auto status = plugin.wait();
    if (!status) return tl::unexpected(fmt::format("exec: wait: {}", std::strerror(status.error())));
    return PluginResult{std::move(collected->text), *status};
}

// Whether the plugin runs interactively: when standard input is a terminal and the plugin does not refuse
// it; an error when the plugin insists on a terminal that is not there.
tl::expected<bool, std::string> pluginInteractive(const ExecConfig& exec) {
    const bool terminal = sys::isTerminal(sys::StandardStream::Input);
    if (exec.interactiveMode == "Always" && !terminal) {
        return tl::unexpected(
            std::string("exec plugin cannot support interactive mode: standard input is not a terminal"));
    }
    // Any mode other than "Always" and "Never", an empty one included, follows whether standard
    // input is a terminal.
    return terminal && exec.interactiveMode != "Never";
}

}  // namespace

std::vector<std::string> pluginEnvironment(const std::vector<std::string>& base, const ExecConfig& exec,
                                           const std::string& execInfo, bool namesIgnoreCase) {
    std::vector<std::string> entries;
    // Maps each name to the index of its entry, so a later value overwrites the entry in its first
    // position instead of appending a second one.
    std::map<std::string, size_t> placeOf;  // by the name as the system compares it
    auto set = [&](const std::string& name, const std::string& value) {
        // With namesIgnoreCase, "Path=a" from base and then "PATH=b" from the plugin's env share
        // the key "path", and the single entry becomes "PATH=b".
        auto [it, added] = placeOf.try_emplace(namesIgnoreCase ? asciiLower(name) : name, entries.size());
        if (added) {
            entries.push_back(name + "=" + value);
        } else {
            entries[it->second] = name + "=" + value;
        }
    };
    for (const std::string& entry : base) {
        // The name ends at the first "=" after its first character: Windows' "=C:=C:\dir" is named "=C:".
        const auto eq = entry.find('=', 1);
        // An entry with no "=" after its first character, such as "FOO" or a lone "=", is dropped.
        if (eq == std::string::npos) continue;
        set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const ExecEnvVar& v : exec.env) set(v.name, v.value);
    set("KUBERNETES_EXEC_INFO", execInfo);
    return entries;
}

namespace {

std::string spawnFailureText(const ExecConfig& exec, int err) {
    // ENOENT means the program was not found, the one case where the install hint helps; any other
    // errno is shown as the system's text.
    if (err == ENOENT) {
        std::string text = fmt::format("exec: executable {} not found", exec.command);
        if (!exec.installHint.empty()) text += ": " + oneLine(exec.installHint);
        return text;
    }
    return fmt::format("exec: fork/exec {}: {}", exec.command, std::strerror(err));
}

}  // namespace

tl::expected<std::string, std::string> execInfoJson(const ExecConfig& exec, const ClusterConnection& cluster,
                                                    bool interactive) {
    json spec = {{"interactive", interactive}};
    if (exec.provideClusterInfo) {
        // The three texts that go into the JSON unchanged are checked here; caData needs no check
        // because it is base64-encoded first.
        for (const auto& [field, text] : {std::pair<const char*, const std::string*>{"server", &cluster.server},
                                          {"tls-server-name", &cluster.tlsServerName},
                                          {"proxy-url", &cluster.proxyUrl}}) {
            if (!isValidUtf8(*text)) {
                return tl::unexpected(fmt::format("exec: the cluster's {} is not valid UTF-8", field));
            }
        }
        // The server is always sent; the other fields appear only when set, so an empty value and
        // an absent one look the same to the plugin.
        json c = {{"server", cluster.server}};
        if (!cluster.tlsServerName.empty()) c["tls-server-name"] = cluster.tlsServerName;
        if (cluster.insecureSkipTlsVerify) c["insecure-skip-tls-verify"] = true;
        if (!cluster.caData.empty()) c["certificate-authority-data"] = base64Encode(cluster.caData);
        if (!cluster.proxyUrl.empty()) c["proxy-url"] = cluster.proxyUrl;
        spec["cluster"] = std::move(c);
    }
    json info = {{"kind", "ExecCredential"}, {"apiVersion", exec.apiVersion}, {"spec", std::move(spec)}};
    return jsonRequestText(info);
}

tl::expected<ExecCredential, std::string> parseExecCredential(const std::string& output,
                                                              const std::string& apiVersion) {
    auto fail = [](std::string text) { return tl::unexpected(std::move(text)); };
    // The nesting depth is checked before the parser sees the text, so deep input is refused
    // without being parsed.
    if (!checkJsonDepth(output)) return fail(std::string("decoding stdout: ") + jsonTooDeepText());
    // Parsed without exceptions: malformed text yields a discarded value instead of throwing.
    json j = json::parse(output, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("decoding stdout: the output is not a JSON object");
    // A missing or null key reads as an empty text and a non-string as nullopt, so "token": null
    // counts as no token while "token": 5 is an error.
    auto str = [](const json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto kind = str(j, "kind");
    if (!kind || *kind != "ExecCredential") return fail("decoding stdout: the output is not an ExecCredential object");
    auto version = str(j, "apiVersion");
    if (!version || *version != apiVersion) {
        // The returned version is named only when it is one of the two known names, so the error
        // text never echoes arbitrary output.
        const bool known = version && (*version == EXEC_API_V1 || *version == EXEC_API_V1BETA1);
        return fail(fmt::format("exec plugin is configured to use API version {}, plugin returned version {}",
                                apiVersion, known ? *version : "another version"));
    }
    auto status = j.find("status");
    if (status == j.end() || !status->is_object()) return fail("exec plugin didn't return a status field");
    auto token = str(*status, "token");
    auto cert = str(*status, "clientCertificateData");
    auto key = str(*status, "clientKeyData");
    if (!token || !cert || !key) return fail("decoding stdout: a status field is not a text");
    // A certificate without its key, or a key without its certificate, is refused; a token may
    // still come alongside a pair.
    if (cert->empty() != key->empty()) {
        return fail("exec plugin didn't return client certificate data and key together");
    }
    // The token goes into an Authorization header, so a line break or NUL in it is refused here
    // rather than at request time.
    if (breaksHeaderLine(*token)) {
        return fail("exec plugin returned a token that holds a line break or a NUL character");
    }
    if (token->empty() && cert->empty()) return fail("exec plugin didn't return a token or cert/key pair");
    return ExecCredential{*token, *cert, *key};
}

tl::expected<ExecCredential, std::string> runExecCredentialPlugin(const ExecConfig& exec,
                                                                  const ClusterConnection& cluster,
                                                                  std::chrono::milliseconds timeout) {
    const auto interactive = pluginInteractive(exec);
    if (!interactive) return tl::unexpected(interactive.error());
    const auto execInfo = execInfoJson(exec, cluster, *interactive);
    if (!execInfo) return tl::unexpected(execInfo.error());

    auto pipe = makeOutputPipe();
    if (!pipe) return tl::unexpected(fmt::format("exec: pipe: {}", std::strerror(pipe.error())));
    const UniqueFd readEnd = std::move(pipe->readEnd);
    UniqueFd writeEnd = std::move(pipe->writeEnd);

    // The command is argv[0] and the configured arguments follow unchanged; no shell parses them.
    std::vector<std::string> argv{exec.command};
    argv.insert(argv.end(), exec.args.begin(), exec.args.end());
    // The third field is the negation of interactive, in line with the header's rule that the
    // plugin gets standard input only when interactive.
    auto plugin = ChildProcess::spawn(
        ChildLaunch{std::move(argv),
                    pluginEnvironment(sys::environmentEntries(), exec, *execInfo, sys::ENVIRONMENT_NAMES_IGNORE_CASE),
                    !*interactive, writeEnd.get()});
    if (!plugin) return tl::unexpected(spawnFailureText(exec, plugin.error()));
    writeEnd.reset();  // the plugin's exit alone must end the output

    auto collected = collectPluginOutput(*plugin, readEnd.get(), exec.command, timeout);
    if (!collected) return tl::unexpected(collected.error());
    // A signal is tested before the exit code because a signaled process has no meaningful exit
    // code.
    const ExitStatus status = decodeExitStatus(collected->status);
    if (status.signaled) {
        // A terminal's signal to the whole process group ends the plugin and the tool alike: outside a command's
        // clean-up scope the tool ends by it, so the signal has to be taken before the plugin's end is reported.
        (void)interruptArrived();
        return tl::unexpected(
            fmt::format("exec: executable {} was terminated by signal {}", exec.command, status.signal));
    }
    if (status.code != 0) {
        return tl::unexpected(fmt::format("exec: executable {} failed with exit code {}", exec.command, status.code));
    }
    return parseExecCredential(collected->output, exec.apiVersion);
}

}  // namespace orvane
