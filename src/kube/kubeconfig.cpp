/*
 * Loads a kubeconfig, resolves its current context into a cluster connection plus an optional
 * credential plugin, and runs that plugin to fill in credentials. loadClusterConnection reads the
 * file under a size bound and passes the text to parseKubeConfig. parseKubeConfig loads the YAML
 * and calls resolveKubeconfig, which first finds the context's names, then builds the cluster
 * part, then the user part. Every helper returns a Parsed value holding a structured ConfigError,
 * and only errorText, called from parseKubeConfig, turns it into a string. Files the kubeconfig
 * names are resolved against its folder and read under the same bound as the kubeconfig itself.
 */
#include "kube/kubeconfig.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "base/base64.hpp"
#include "base/file_io.hpp"
#include "base/go_quote.hpp"
#include "base/paths.hpp"
#include "base/platform.hpp"
#include "base/sys/files.hpp"
#include "base/strings.hpp"
#include "kube/exec_credential.hpp"

namespace orvane {

namespace {

// A refusal of the kubeconfig; kind says how the caller shows it.
struct ConfigError {
    enum class Kind {
        Invalid,  // "invalid configuration: <text>"
        Plain,    // the text alone
        InFile,   // the text after the file's name: "error loading config file "<path>": <text>"
    };
    Kind kind;
    std::string text;
};

// The result type of every parsing helper. The error stays structured until errorText frames it,
// so helpers never need the file's path.
template <class T>
using Parsed = tl::expected<T, ConfigError>;

// Shorthands for the two kinds most refusals take; the single Plain refusal builds its ConfigError
// in place.
tl::unexpected<ConfigError> invalid(std::string text) {
    return tl::unexpected(ConfigError{ConfigError::Kind::Invalid, std::move(text)});
}
tl::unexpected<ConfigError> inFile(std::string text) {
    return tl::unexpected(ConfigError{ConfigError::Kind::InFile, std::move(text)});
}

// Only InFile needs the path, so its case breaks out of the switch to the framed return below. For
// example, "field clusters is not a list" in file a/b becomes: error loading config file "a/b":
// field clusters is not a list.
std::string errorText(const ConfigError& error, const std::string& path) {
    switch (error.kind) {
        case ConfigError::Kind::Invalid: return "invalid configuration: " + error.text;
        case ConfigError::Kind::Plain: return error.text;
        case ConfigError::Kind::InFile: break;
    }
    return fmt::format("error loading config file {}: {}", goQuote(path), error.text);
}

// Used both for a document that is empty or null and for one with no current-context.
constexpr const char* NO_CONFIGURATION = "no configuration has been provided";

// The inner map under key of the entry called name in one of the kubeconfig's lists (the first entry of a
// name wins); nothing when no entry has the name.
Parsed<std::optional<YAML::Node>> findNamed(const YAML::Node& root, const char* list, const char* inner,
                                            const std::string& name) {
    // A list that is absent or null counts as "no entry" rather than an error. Entries that are
    // not maps, or whose name is not a scalar, are skipped. The returned node may be undefined
    // when the matching entry lacks the inner key; the readers below treat that as an empty map
    // through their !map checks.
    YAML::Node entries = root[list];
    if (!entries || entries.IsNull()) return std::nullopt;
    if (!entries.IsSequence()) return inFile(fmt::format("field {} is not a list", list));
    for (const YAML::Node& entry : entries) {
        if (!entry.IsMap()) continue;
        YAML::Node n = entry["name"];
        if (n && n.IsScalar() && n.Scalar() == name) return entry[inner];
    }
    return std::nullopt;
}

// An absent or non-map map, a missing key and a null value all give "". Callers therefore cannot
// tell absent from empty; only a sequence or map value is refused.
Parsed<std::string> scalar(const YAML::Node& map, const char* key) {
    if (!map || !map.IsMap()) return "";
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return "";
    if (!v.IsScalar()) return inFile(fmt::format("field {} is not a text", key));
    return v.Scalar();
}

// The text fields named in fields, each into its place; stops at the first that is not a text.
Parsed<void> readTexts(const YAML::Node& map, std::initializer_list<std::pair<const char*, std::string*>> fields) {
    // Fields are written in order, so when a later key fails, the earlier targets already hold
    // their values.
    for (const auto& [key, field] : fields) {
        auto value = scalar(map, key);
        if (!value) return tl::unexpected(value.error());
        *field = std::move(*value);
    }
    return {};
}

// A read value into its place.
template <class T>
Parsed<void> store(Parsed<T> value, T& into) {
    if (!value) return tl::unexpected(value.error());
    into = std::move(*value);
    return {};
}

// Absent or null reads as false. A scalar that yaml-cpp cannot decode as a boolean, such as
// "maybe", is refused along with any sequence or map.
Parsed<bool> boolean(const YAML::Node& map, const char* key) {
    if (!map || !map.IsMap()) return false;
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return false;
    bool out = false;
    if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out)) {
        return inFile(fmt::format("field {} is not a boolean", key));
    }
    return out;
}

// An empty path stays empty, so "not set" is never turned into the folder itself. For example,
// "certs/ca.crt" with configDir "/home/k/.kube" is joined onto that folder, while "/etc/ca.crt" is
// returned unchanged.
std::string resolvePath(const std::string& configDir, const std::string& p) {
    if (p.empty() || sys::isAbsolutePath(p)) return p;
    return joinLocalPath({configDir, p});
}

// The whole file, at most MAX_KUBECONFIG_BYTES of it; what names the file says what it holds.
tl::expected<std::string, std::string> readBounded(const std::string& path, const char* what) {
    auto content = readWholeFile(path, MAX_KUBECONFIG_BYTES);
    if (content) return std::move(*content);
    if (content.error().err == EFBIG) {
        return tl::unexpected(
            fmt::format("read {}: the {} is larger than {} MiB", path, what, MAX_KUBECONFIG_BYTES >> 20));
    }
    return tl::unexpected(fileErrorText(content.error().op, path, content.error().err));
}

// A file the kubeconfig names (field says which) for owner ("user \"u\"").
Parsed<std::string> readReferenced(const std::string& configDir, const std::string& file, const std::string& field,
                                   const std::string& owner) {
    // A read failure is refused as Invalid, and the message names the field, the resolved path and
    // the owner.
    const std::string path = resolvePath(configDir, file);
    auto content = readBounded(path, "file");
    if (!content) {
        return invalid(fmt::format("unable to read {} {} for {} due to {}", field, path, owner, content.error()));
    }
    return std::move(*content);
}

// The data of a "-data" field, else of the file form; empty when neither is set.
Parsed<std::string> dataOrFile(const YAML::Node& map, const std::string& field, const std::string& owner,
                               const std::string& configDir) {
    // The "-data" form wins whenever it is non-empty; the plain field is not looked at then.
    std::string data;
    std::string file;
    // The temporary string behind c_str lives until the end of this declaration, which spans the
    // readTexts call.
    if (auto read = readTexts(map, {{(field + "-data").c_str(), &data}}); !read) return tl::unexpected(read.error());
    if (!data.empty()) {
        // A decoding failure is reported InFile, naming the field and its owner.
        auto decoded = base64Decode(data);
        if (!decoded) return inFile(fmt::format("{}-data for {}: {}", field, owner, decoded.error()));
        return std::move(*decoded);
    }
    if (auto read = readTexts(map, {{field.c_str(), &file}}); !read) return tl::unexpected(read.error());
    if (file.empty()) return "";
    return readReferenced(configDir, file, field, owner);
}

// The text fields of a credential plugin entry, checked.
Parsed<ExecConfig> execFields(const YAML::Node& node, const std::string& userName) {
    ExecConfig exec;
    auto read = readTexts(node, {{"apiVersion", &exec.apiVersion},
                                 {"command", &exec.command},
                                 {"installHint", &exec.installHint}});
    // Each later read runs only while every earlier one has succeeded.
    if (read) read = store(boolean(node, "provideClusterInfo"), exec.provideClusterInfo);
    if (read) read = readTexts(node, {{"interactiveMode", &exec.interactiveMode}});
    if (!read) return tl::unexpected(read.error());

    // Checks run in this order: command, then apiVersion, then interactiveMode. The first failing
    // check gives the message.
    if (exec.command.empty()) {
        return invalid(fmt::format("command must be specified for {} to use exec authentication plugin", userName));
    }
    if (exec.apiVersion != EXEC_API_V1 && exec.apiVersion != EXEC_API_V1BETA1) {
        return invalid(fmt::format("exec plugin of {}: invalid apiVersion {}", userName, goQuote(exec.apiVersion)));
    }
    // Only v1 requires interactiveMode. Under v1beta1 an absent mode becomes IfAvailable and then
    // passes the check below.
    if (exec.interactiveMode.empty()) {
        if (exec.apiVersion == EXEC_API_V1) {
            return invalid(
                fmt::format("interactiveMode must be specified for {} to use exec authentication plugin", userName));
        }
        exec.interactiveMode = "IfAvailable";
    }
    if (exec.interactiveMode != "Never" && exec.interactiveMode != "IfAvailable" && exec.interactiveMode != "Always") {
        return invalid(fmt::format("invalid interactiveMode for {}: {}", userName, goQuote(exec.interactiveMode)));
    }
    return exec;
}

// An absent or null args list gives no arguments. Any scalar item is taken as its text, so a
// number 8080 becomes "8080".
Parsed<std::vector<std::string>> execArgs(const YAML::Node& node) {
    std::vector<std::string> args;
    YAML::Node list = node["args"];
    if (!list || list.IsNull()) return args;
    if (!list.IsSequence()) return invalid("exec args is not a list");
    for (const YAML::Node& a : list) {
        if (!a.IsScalar()) return invalid("exec args holds a value that is not a text");
        args.push_back(a.Scalar());
    }
    return args;
}

// Entries go through readTexts, so an entry that is not a map reads as an empty name and is
// refused as having no name. An empty value is allowed.
Parsed<std::vector<ExecEnvVar>> execEnv(const YAML::Node& node) {
    std::vector<ExecEnvVar> env;
    YAML::Node list = node["env"];
    if (!list || list.IsNull()) return env;
    if (!list.IsSequence()) return invalid("exec env is not a list");
    for (const YAML::Node& e : list) {
        ExecEnvVar var;
        if (auto name = readTexts(e, {{"name", &var.name}}); !name) return tl::unexpected(name.error());
        if (var.name.empty()) return invalid("exec env entry without a name");
        if (auto value = readTexts(e, {{"value", &var.value}}); !value) return tl::unexpected(value.error());
        env.push_back(std::move(var));
    }
    return env;
}

// The texts of the plugin's launch that a NUL character would cut short, or an "=" in a variable's name turn
// into another variable, are refused.
Parsed<void> checkLaunchTexts(const ExecConfig& exec, const std::string& userName) {
    // The first problem found, in the order command, arguments, env, is the one reported. Later
    // loops keep running but never overwrite it.
    auto nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    const char* problem = nullptr;
    if (nul(exec.command)) problem = "its command holds a NUL character";
    for (const std::string& arg : exec.args) {
        if (problem == nullptr && nul(arg)) problem = "an argument holds a NUL character";
    }
    for (const ExecEnvVar& var : exec.env) {
        if (problem == nullptr && (nul(var.name) || nul(var.value) || var.name.find('=') != std::string::npos)) {
            problem = "an env entry holds a NUL character or a name with \"=\"";
        }
    }
    if (problem == nullptr) return {};
    return invalid(fmt::format("exec plugin of {}: {}", userName, problem));
}

Parsed<ExecConfig> execFrom(const YAML::Node& node, const std::string& userName, const std::string& configDir) {
    // A null exec never reaches here, because userPart filters it out; any other non-map value is
    // refused.
    if (!node.IsMap()) return invalid(fmt::format("exec of user {} is not a mapping", goQuote(userName)));
    auto exec = execFields(node, userName);
    if (!exec) return exec;
    // A relative command with a folder in it is taken from the kubeconfig's folder; a bare name is
    // looked up in the search path.
    if (exec->command.find('/') != std::string::npos) exec->command = resolvePath(configDir, exec->command);
    // Arguments and env are stored before the check, so it sees the final command, including a
    // resolved one.
    auto read = store(execArgs(node), exec->args);
    if (read) read = store(execEnv(node), exec->env);
    if (read) read = checkLaunchTexts(*exec, userName);
    if (!read) return tl::unexpected(read.error());
    return exec;
}

// The names the current context joins.
struct ContextNames {
    // This field and the two below are filled from the context entry; cluster and user stay empty
    // when that entry lacks them.
    std::string context;
    std::string cluster;
    std::string user;
};

// An empty document and a missing current-context give the Invalid "no configuration" text. A
// non-map root is reported InFile. A context name with no entry gives the Plain text.
Parsed<ContextNames> resolveCurrentContext(const YAML::Node& root) {
    if (!root || root.IsNull()) return invalid(NO_CONFIGURATION);
    if (!root.IsMap()) return inFile("the file is not a kubeconfig (a mapping is expected)");
    ContextNames names;
    if (auto current = readTexts(root, {{"current-context", &names.context}}); !current) {
        return tl::unexpected(current.error());
    }
    if (names.context.empty()) return invalid(NO_CONFIGURATION);

    auto context = findNamed(root, "contexts", "context", names.context);
    if (!context) return tl::unexpected(context.error());
    if (!*context) {
        return tl::unexpected(
            ConfigError{ConfigError::Kind::Plain, "context was not found for specified context: " + names.context});
    }
    // A context node that is undefined or not a map leaves cluster and user empty rather than
    // failing here.
    if (auto read = readTexts(**context, {{"cluster", &names.cluster}, {"user", &names.user}}); !read) {
        return tl::unexpected(read.error());
    }
    return names;
}

// The cluster's part of the connection: server, trusted CAs, name check and proxy.
Parsed<ClusterConnection> clusterPart(const YAML::Node& root, const ContextNames& names, const std::string& configDir) {
    auto found = findNamed(root, "clusters", "cluster", names.cluster);
    if (!found) return tl::unexpected(found.error());
    // An empty cluster name may find nothing; the server check below then refuses it.
    if (!*found && !names.cluster.empty()) {
        return invalid(
            fmt::format("cluster {} was not found for context {}", goQuote(names.cluster), goQuote(names.context)));
    }
    // With no entry the node is undefined, so every read below gives its empty default.
    const YAML::Node cluster = found->value_or(YAML::Node());
    ClusterConnection c;
    if (auto server = readTexts(cluster, {{"server", &c.server}}); !server) return tl::unexpected(server.error());
    if (c.server.empty()) return invalid(fmt::format("no server found for cluster {}", goQuote(names.cluster)));
    const std::string owner = fmt::format("cluster {}", goQuote(names.cluster));
    auto read = store(dataOrFile(cluster, "certificate-authority", owner, configDir), c.caData);
    if (read) read = store(boolean(cluster, "insecure-skip-tls-verify"), c.insecureSkipTlsVerify);
    if (read) read = readTexts(cluster, {{"tls-server-name", &c.tlsServerName}, {"proxy-url", &c.proxyUrl}});
    if (!read) return tl::unexpected(read.error());
    // The connection takes these as C strings: a NUL character would cut them short unseen.
    for (const auto& [field, value] : {std::pair<const char*, const std::string*>{"server", &c.server},
                                       {"tls-server-name", &c.tlsServerName},
                                       {"proxy-url", &c.proxyUrl}}) {
        if (value->find('\0') != std::string::npos) {
            return invalid(fmt::format("the {} of {} holds a NUL character", field, owner));
        }
    }
    // caData may have come from either the "-data" or the file form; both conflict with the
    // insecure flag.
    if (c.insecureSkipTlsVerify && !c.caData.empty()) {
        return invalid(
            fmt::format("specifying a root certificates file with the insecure flag is not allowed for {}", owner));
    }
    return c;
}

// The user's client certificate and key into c: both or neither.
Parsed<void> clientCertificatePart(const YAML::Node& user, const std::string& userName, const std::string& configDir,
                                   ClusterConnection& c) {
    const std::string owner = fmt::format("user {}", goQuote(userName));
    // Either half may come from its "-data" form and the other from a file; only their emptiness
    // is compared afterwards.
    auto read = store(dataOrFile(user, "client-certificate", owner, configDir), c.clientCertData);
    if (read) read = store(dataOrFile(user, "client-key", owner, configDir), c.clientKeyData);
    if (!read) return read;
    if (!c.clientCertData.empty() && c.clientKeyData.empty()) {
        return invalid(
            fmt::format("client-key-data or client-key must be specified for {} to use the clientCert "
                        "authentication method",
                        goQuote(userName)));
    }
    if (c.clientCertData.empty() && !c.clientKeyData.empty()) {
        return invalid(
            fmt::format("client-certificate-data or client-certificate must be specified for {} to use "
                        "the clientCert authentication method",
                        goQuote(userName)));
    }
    return {};
}

// The user's bearer token: the content of tokenFile without the blanks around it, else token.
Parsed<std::string> bearerToken(const YAML::Node& user, const std::string& userName, const std::string& configDir) {
    // When tokenFile is set, the token field is never read. File content such as "abc\n" becomes
    // "abc".
    auto tokenFile = scalar(user, "tokenFile");
    if (!tokenFile) return tokenFile;
    if (tokenFile->empty()) return scalar(user, "token");
    auto text = readReferenced(configDir, *tokenFile, "tokenFile", fmt::format("user {}", goQuote(userName)));
    if (!text) return text;
    return std::string(trimmed(*text, BLANKS_AND_LINE_ENDS));
}

// The user's bearer token (from tokenFile, else token) and basic-auth name and password into c; at most one
// of the two methods, and nothing that would break a header line.
Parsed<void> tokenAndBasicAuthPart(const YAML::Node& user, const std::string& userName, const std::string& configDir,
                                   ClusterConnection& c) {
    auto read = store(bearerToken(user, userName, configDir), c.bearerToken);
    if (read) read = readTexts(user, {{"username", &c.username}, {"password", &c.password}});
    if (!read) return read;
    for (const auto& [field, value] : {std::pair<const char*, const std::string*>{"token", &c.bearerToken},
                                       {"username", &c.username},
                                       {"password", &c.password}}) {
        // The message tells the user what breaksHeaderLine refuses.
        if (breaksHeaderLine(*value)) {
            return invalid(
                fmt::format("the {} of user {} holds a line break or a NUL character", field, goQuote(userName)));
        }
    }
    // A token together with either a username or a password counts as two methods. A username and
    // password alone are allowed.
    if (!c.bearerToken.empty() && (!c.username.empty() || !c.password.empty())) {
        return invalid(
            fmt::format("more than one authentication method found for {}; found [token basicAuth], "
                        "only one is allowed",
                        userName));
    }
    return {};
}

// The user's part: credentials into sel.config, and the credential plugin.
Parsed<void> userPart(const YAML::Node& root, const ContextNames& names, const std::string& configDir,
                      KubeconfigContext& sel) {
    // Unlike the cluster, a missing user entry is always refused. This is reached only for a
    // non-empty user name, because resolveKubeconfig returns earlier otherwise.
    auto found = findNamed(root, "users", "user", names.user);
    if (!found) return tl::unexpected(found.error());
    if (!*found) {
        return invalid(
            fmt::format("user {} was not found for context {}", goQuote(names.user), goQuote(names.context)));
    }
    const YAML::Node& user = **found;
    // Certificates, then token and basic auth, then the plugin; the first failure stops the rest.
    if (auto cert = clientCertificatePart(user, names.user, configDir, sel.config); !cert) return cert;
    if (auto token = tokenAndBasicAuthPart(user, names.user, configDir, sel.config); !token) return token;
    // The exec key is looked up only when the user entry is a map. A null exec means no plugin.
    if (YAML::Node exec = user.IsMap() ? user["exec"] : YAML::Node(); exec && !exec.IsNull()) {
        auto plugin = execFrom(exec, names.user, configDir);
        if (!plugin) return tl::unexpected(plugin.error());
        sel.exec = std::move(*plugin);
    }
    return {};
}

// The current context with its cluster and user, every file they name read.
Parsed<KubeconfigContext> resolveKubeconfig(const YAML::Node& root, const std::string& configDir) {
    auto names = resolveCurrentContext(root);
    if (!names) return tl::unexpected(names.error());
    auto cluster = clusterPart(root, *names, configDir);
    if (!cluster) return tl::unexpected(cluster.error());
    KubeconfigContext sel;
    sel.config = std::move(*cluster);
    sel.userName = names->user;
    // A context without a user yields the cluster connection with no credentials and no plugin.
    if (names->user.empty()) return sel;
    if (auto user = userPart(root, *names, configDir, sel); !user) return tl::unexpected(user.error());
    return sel;
}

// Examples: "config" gives "."; "/config" gives "/"; "a/b/config" gives "a/b"; on Windows
// "C:\config" gives "C:\".
std::string folderOf(const std::string& path) {
    // On Windows the backslash separates too, and the folder of a file in a drive's root is that root.
    const bool windows = currentPlatform() == Platform::Windows;
    auto slash = path.find_last_of(windows ? "/\\" : "/");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    if (windows && slash == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, slash);
}

}  // namespace

tl::expected<KubeconfigContext, std::string> parseKubeConfig(const std::string& text, const std::string& path,
                                                             const std::string& configDir) {
    // The YAML library reports its faults as exceptions; none leaves this function.
    try {
        YAML::Node root = YAML::Load(text);
        auto sel = resolveKubeconfig(root, configDir);
        // The path is passed so that InFile errors can name the file.
        if (!sel) return tl::unexpected(errorText(sel.error(), path));
        return std::move(*sel);
    } catch (const YAML::DeepRecursion& e) {
        // The YAML library bounds the nesting itself (2000 levels) but names it "bad file".
        return tl::unexpected(fmt::format("error loading config file {}: the YAML value nests too deeply (line {})",
                                          goQuote(path), e.mark.line + 1));
    } catch (const YAML::Exception& e) {
        // Any other YAML fault, such as a syntax error, is reported with the library's own text
        // after the quoted path.
        return tl::unexpected(fmt::format("error loading config file {}: {}", goQuote(path), e.what()));
    }
}

tl::expected<ClusterConnection, std::string> loadClusterConnection(const std::string& path) {
    auto text = readBounded(path, "kubeconfig");
    if (!text) return tl::unexpected(text.error());
    // The configDir is taken from the kubeconfig's own path, so relative references resolve beside
    // the file.
    auto sel = parseKubeConfig(*text, path, folderOf(path));
    if (!sel) return tl::unexpected(sel.error());
    if (!sel->exec) return sel->config;
    // The plugin is given the resolved connection, so it can use the cluster details.
    auto cred = runExecCredentialPlugin(*sel->exec, sel->config);
    if (!cred) return tl::unexpected("getting credentials: " + cred.error());
    ClusterConnection config = sel->config;
    // A plugin token replaces the file's token and clears basic auth, so that only one method
    // stays. A client certificate from the file is kept.
    if (!cred->token.empty()) {
        config.bearerToken = cred->token;
        config.username.clear();
        config.password.clear();
    }
    // Certificate and key are replaced together, even when the plugin's key is empty.
    if (!cred->clientCertificateData.empty()) {
        config.clientCertData = cred->clientCertificateData;
        config.clientKeyData = cred->clientKeyData;
    }
    return config;
}

}  // namespace orvane
