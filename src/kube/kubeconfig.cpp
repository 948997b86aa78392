#include "kube/kubeconfig.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/base64.hpp"
#include "base/file_io.hpp"
#include "base/go_quote.hpp"
#include "base/paths.hpp"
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

template <class T>
using Parsed = tl::expected<T, ConfigError>;

tl::unexpected<ConfigError> invalid(std::string text) {
    return tl::unexpected(ConfigError{ConfigError::Kind::Invalid, std::move(text)});
}
tl::unexpected<ConfigError> inFile(std::string text) {
    return tl::unexpected(ConfigError{ConfigError::Kind::InFile, std::move(text)});
}

std::string errorText(const ConfigError& error, const std::string& path) {
    switch (error.kind) {
        case ConfigError::Kind::Invalid: return "invalid configuration: " + error.text;
        case ConfigError::Kind::Plain: return error.text;
        case ConfigError::Kind::InFile: break;
    }
    return fmt::format("error loading config file {}: {}", goQuote(path), error.text);
}

constexpr const char* NO_CONFIGURATION = "no configuration has been provided";

// The inner map under key of the entry called name in one of the kubeconfig's lists (the first entry of a
// name wins); nothing when no entry has the name.
Parsed<std::optional<YAML::Node>> findNamed(const YAML::Node& root, const char* list, const char* inner,
                                            const std::string& name) {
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

Parsed<std::string> scalar(const YAML::Node& map, const char* key) {
    if (!map || !map.IsMap()) return "";
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return "";
    if (!v.IsScalar()) return inFile(fmt::format("field {} is not a text", key));
    return v.Scalar();
}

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

std::string resolvePath(const std::string& configDir, const std::string& p) {
    if (p.empty() || p.front() == '/') return p;
    return joinPath({configDir, p});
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
    auto data = scalar(map, (field + "-data").c_str());
    if (!data) return tl::unexpected(data.error());
    if (!data->empty()) {
        auto decoded = base64Decode(*data);
        if (!decoded) return inFile(fmt::format("{}-data for {}: {}", field, owner, decoded.error()));
        return std::move(*decoded);
    }
    auto file = scalar(map, field.c_str());
    if (!file) return tl::unexpected(file.error());
    if (file->empty()) return "";
    return readReferenced(configDir, *file, field, owner);
}

// The text fields of a credential plugin entry, checked.
Parsed<ExecConfig> execFields(const YAML::Node& node, const std::string& userName) {
    ExecConfig exec;
    for (const auto& [key, field] : {std::pair<const char*, std::string*>{"apiVersion", &exec.apiVersion},
                                     {"command", &exec.command},
                                     {"installHint", &exec.installHint}}) {
        auto value = scalar(node, key);
        if (!value) return tl::unexpected(value.error());
        *field = std::move(*value);
    }
    auto provideClusterInfo = boolean(node, "provideClusterInfo");
    if (!provideClusterInfo) return tl::unexpected(provideClusterInfo.error());
    exec.provideClusterInfo = *provideClusterInfo;
    auto interactiveMode = scalar(node, "interactiveMode");
    if (!interactiveMode) return tl::unexpected(interactiveMode.error());
    exec.interactiveMode = std::move(*interactiveMode);

    if (exec.command.empty()) {
        return invalid(fmt::format("command must be specified for {} to use exec authentication plugin", userName));
    }
    if (exec.apiVersion != EXEC_API_V1 && exec.apiVersion != EXEC_API_V1BETA1) {
        return invalid(fmt::format("exec plugin of {}: invalid apiVersion {}", userName, goQuote(exec.apiVersion)));
    }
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

Parsed<std::vector<ExecEnvVar>> execEnv(const YAML::Node& node) {
    std::vector<ExecEnvVar> env;
    YAML::Node list = node["env"];
    if (!list || list.IsNull()) return env;
    if (!list.IsSequence()) return invalid("exec env is not a list");
    for (const YAML::Node& e : list) {
        auto name = scalar(e, "name");
        if (!name) return tl::unexpected(name.error());
        if (name->empty()) return invalid("exec env entry without a name");
        auto value = scalar(e, "value");
        if (!value) return tl::unexpected(value.error());
        env.push_back({std::move(*name), std::move(*value)});
    }
    return env;
}

Parsed<ExecConfig> execFrom(const YAML::Node& node, const std::string& userName, const std::string& configDir) {
    if (!node.IsMap()) return invalid(fmt::format("exec of user {} is not a mapping", goQuote(userName)));
    auto exec = execFields(node, userName);
    if (!exec) return exec;
    // A relative command with a folder in it is taken from the kubeconfig's folder; a bare name is
    // looked up in the search path.
    if (exec->command.find('/') != std::string::npos) exec->command = resolvePath(configDir, exec->command);
    auto args = execArgs(node);
    if (!args) return tl::unexpected(args.error());
    exec->args = std::move(*args);
    auto env = execEnv(node);
    if (!env) return tl::unexpected(env.error());
    exec->env = std::move(*env);
    return exec;
}

// The names the current context joins.
struct ContextNames {
    std::string context;
    std::string cluster;
    std::string user;
};

Parsed<ContextNames> resolveCurrentContext(const YAML::Node& root) {
    if (!root || root.IsNull()) return invalid(NO_CONFIGURATION);
    if (!root.IsMap()) return inFile("the file is not a kubeconfig (a mapping is expected)");
    ContextNames names;
    auto current = scalar(root, "current-context");
    if (!current) return tl::unexpected(current.error());
    if (current->empty()) return invalid(NO_CONFIGURATION);
    names.context = std::move(*current);

    auto context = findNamed(root, "contexts", "context", names.context);
    if (!context) return tl::unexpected(context.error());
    if (!*context) {
        return tl::unexpected(ConfigError{ConfigError::Kind::Plain,
                                          "context was not found for specified context: " + names.context});
    }
    auto cluster = scalar(**context, "cluster");
    if (!cluster) return tl::unexpected(cluster.error());
    names.cluster = std::move(*cluster);
    auto user = scalar(**context, "user");
    if (!user) return tl::unexpected(user.error());
    names.user = std::move(*user);
    return names;
}

// The cluster's part of the connection: server, trusted CAs, name check and proxy.
Parsed<ClusterConnection> clusterPart(const YAML::Node& root, const ContextNames& names,
                                      const std::string& configDir) {
    auto found = findNamed(root, "clusters", "cluster", names.cluster);
    if (!found) return tl::unexpected(found.error());
    if (!*found && !names.cluster.empty()) {
        return invalid(fmt::format("cluster {} was not found for context {}", goQuote(names.cluster),
                                   goQuote(names.context)));
    }
    const YAML::Node cluster = found->value_or(YAML::Node());
    ClusterConnection c;
    auto server = scalar(cluster, "server");
    if (!server) return tl::unexpected(server.error());
    c.server = std::move(*server);
    if (c.server.empty()) return invalid(fmt::format("no server found for cluster {}", goQuote(names.cluster)));
    const std::string owner = fmt::format("cluster {}", goQuote(names.cluster));
    auto caData = dataOrFile(cluster, "certificate-authority", owner, configDir);
    if (!caData) return tl::unexpected(caData.error());
    c.caData = std::move(*caData);
    auto insecure = boolean(cluster, "insecure-skip-tls-verify");
    if (!insecure) return tl::unexpected(insecure.error());
    c.insecureSkipTlsVerify = *insecure;
    auto tlsServerName = scalar(cluster, "tls-server-name");
    if (!tlsServerName) return tl::unexpected(tlsServerName.error());
    c.tlsServerName = std::move(*tlsServerName);
    auto proxyUrl = scalar(cluster, "proxy-url");
    if (!proxyUrl) return tl::unexpected(proxyUrl.error());
    c.proxyUrl = std::move(*proxyUrl);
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
    auto cert = dataOrFile(user, "client-certificate", owner, configDir);
    if (!cert) return tl::unexpected(cert.error());
    c.clientCertData = std::move(*cert);
    auto key = dataOrFile(user, "client-key", owner, configDir);
    if (!key) return tl::unexpected(key.error());
    c.clientKeyData = std::move(*key);
    if (!c.clientCertData.empty() && c.clientKeyData.empty()) {
        return invalid(fmt::format("client-key-data or client-key must be specified for {} to use the clientCert "
                                   "authentication method",
                                   goQuote(userName)));
    }
    if (c.clientCertData.empty() && !c.clientKeyData.empty()) {
        return invalid(fmt::format("client-certificate-data or client-certificate must be specified for {} to use "
                                   "the clientCert authentication method",
                                   goQuote(userName)));
    }
    return {};
}

// The user's bearer token: the content of tokenFile without the blanks around it, else token.
Parsed<std::string> bearerToken(const YAML::Node& user, const std::string& userName, const std::string& configDir) {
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
    auto token = bearerToken(user, userName, configDir);
    if (!token) return tl::unexpected(token.error());
    c.bearerToken = std::move(*token);
    auto username = scalar(user, "username");
    if (!username) return tl::unexpected(username.error());
    c.username = std::move(*username);
    auto password = scalar(user, "password");
    if (!password) return tl::unexpected(password.error());
    c.password = std::move(*password);
    for (const auto& [field, value] : {std::pair<const char*, const std::string*>{"token", &c.bearerToken},
                                       {"username", &c.username},
                                       {"password", &c.password}}) {
        if (breaksHeaderLine(*value)) {
            return invalid(fmt::format("the {} of user {} holds a line break or a NUL character", field,
                                       goQuote(userName)));
        }
    }
    if (!c.bearerToken.empty() && (!c.username.empty() || !c.password.empty())) {
        return invalid(fmt::format("more than one authentication method found for {}; found [token basicAuth], "
                                   "only one is allowed",
                                   userName));
    }
    return {};
}

// The user's part: credentials into sel.config, and the credential plugin.
Parsed<void> userPart(const YAML::Node& root, const ContextNames& names, const std::string& configDir,
                      KubeconfigContext& sel) {
    auto found = findNamed(root, "users", "user", names.user);
    if (!found) return tl::unexpected(found.error());
    if (!*found) {
        return invalid(
            fmt::format("user {} was not found for context {}", goQuote(names.user), goQuote(names.context)));
    }
    const YAML::Node& user = **found;
    if (auto cert = clientCertificatePart(user, names.user, configDir, sel.config); !cert) return cert;
    if (auto token = tokenAndBasicAuthPart(user, names.user, configDir, sel.config); !token) return token;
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
    if (names->user.empty()) return sel;
    if (auto user = userPart(root, *names, configDir, sel); !user) return tl::unexpected(user.error());
    return sel;
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

tl::expected<KubeconfigContext, std::string> parseKubeConfig(const std::string& text, const std::string& path,
                                                               const std::string& configDir) {
    // The YAML library reports its faults as exceptions; none leaves this function.
    try {
        YAML::Node root = YAML::Load(text);
        auto sel = resolveKubeconfig(root, configDir);
        if (!sel) return tl::unexpected(errorText(sel.error(), path));
        return std::move(*sel);
    } catch (const YAML::DeepRecursion& e) {
        // The YAML library bounds the nesting itself (2000 levels) but names it "bad file".
        return tl::unexpected(fmt::format("error loading config file {}: the YAML value nests too deeply (line {})",
                                          goQuote(path), e.mark.line + 1));
    } catch (const YAML::Exception& e) {
        return tl::unexpected(fmt::format("error loading config file {}: {}", goQuote(path), e.what()));
    }
}

tl::expected<ClusterConnection, std::string> loadClusterConnection(const std::string& path) {
    auto text = readBounded(path, "kubeconfig");
    if (!text) return tl::unexpected(text.error());
    auto sel = parseKubeConfig(*text, path, folderOf(path));
    if (!sel) return tl::unexpected(sel.error());
    if (!sel->exec) return sel->config;
    auto cred = runExecCredentialPlugin(*sel->exec, sel->config);
    if (!cred) return tl::unexpected("getting credentials: " + cred.error());
    ClusterConnection config = sel->config;
    if (!cred->token.empty()) {
        config.bearerToken = cred->token;
        config.username.clear();
        config.password.clear();
    }
    if (!cred->clientCertificateData.empty()) {
        config.clientCertData = cred->clientCertificateData;
        config.clientKeyData = cred->clientKeyData;
    }
    return config;
}

}  // namespace orvane
