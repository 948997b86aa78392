#include "kube/kubeconfig.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/file_io.hpp"
#include "base/base64.hpp"
#include "kube/exec_credential.hpp"
#include "base/go_quote.hpp"
#include "base/paths.hpp"

namespace orvane {

namespace {

constexpr const char* EMPTY_CONFIG = "invalid configuration: no configuration has been provided";

// Thrown inside this file only; parseKubeConfig turns it into its error text.
struct ConfigError {
    std::string text;
};

std::string invalid(const std::string& what) { return "invalid configuration: " + what; }

// A named entry ("name" plus the inner map under key) of one of the kubeconfig's lists; the first of a
// name wins.
YAML::Node findNamed(const YAML::Node& root, const char* list, const char* inner, const std::string& name,
                     bool& found) {
    found = false;
    YAML::Node entries = root[list];
    if (!entries || entries.IsNull()) return YAML::Node();
    if (!entries.IsSequence()) throw ConfigError{fmt::format("field {} is not a list", list)};
    for (const YAML::Node& entry : entries) {
        if (!entry.IsMap()) continue;
        YAML::Node n = entry["name"];
        if (n && n.IsScalar() && n.Scalar() == name) {
            found = true;
            return entry[inner];
        }
    }
    return YAML::Node();
}

std::string scalar(const YAML::Node& map, const char* key) {
    if (!map || !map.IsMap()) return "";
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return "";
    if (!v.IsScalar()) throw ConfigError{fmt::format("field {} is not a text", key)};
    return v.Scalar();
}

bool boolean(const YAML::Node& map, const char* key) {
    if (!map || !map.IsMap()) return false;
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return false;
    bool out = false;
    if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out)) throw ConfigError{fmt::format("field {} is not a boolean", key)};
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
        return tl::unexpected(fmt::format("read {}: the {} is larger than {} MiB", path, what, MAX_KUBECONFIG_BYTES >> 20));
    }
    return tl::unexpected(fileErrorText(content.error().op, path, content.error().err));
}

std::string readReferenced(const std::string& path) {
    auto content = readBounded(path, "file");
    if (!content) throw ConfigError{content.error()};
    return std::move(*content);
}

// The data of a "-data" field, else of the file form; empty when neither is set.
std::string dataOrFile(const YAML::Node& map, const std::string& field, const std::string& owner,
                       const std::string& configDir) {
    std::string data = scalar(map, (field + "-data").c_str());
    if (!data.empty()) {
        auto decoded = base64Decode(data);
        if (!decoded) throw ConfigError{fmt::format("{}-data for {}: {}", field, owner, decoded.error())};
        return *decoded;
    }
    std::string file = scalar(map, field.c_str());
    if (file.empty()) return "";
    std::string path = resolvePath(configDir, file);
    try {
        return readReferenced(path);
    } catch (const ConfigError& e) {
        throw ConfigError{invalid(fmt::format("unable to read {} {} for {} due to {}", field, path, owner, e.text))};
    }
}

std::string trimSpace(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

ExecConfig execFrom(const YAML::Node& node, const std::string& userName, const std::string& configDir) {
    if (!node.IsMap()) throw ConfigError{invalid(fmt::format("exec of user {} is not a mapping", goQuote(userName)))};
    ExecConfig exec;
    exec.apiVersion = scalar(node, "apiVersion");
    exec.command = scalar(node, "command");
    exec.installHint = scalar(node, "installHint");
    exec.provideClusterInfo = boolean(node, "provideClusterInfo");
    exec.interactiveMode = scalar(node, "interactiveMode");
    if (exec.command.empty()) throw ConfigError{invalid(fmt::format("command must be specified for {} to use exec authentication plugin", userName))};
    if (exec.apiVersion != EXEC_API_V1 && exec.apiVersion != EXEC_API_V1BETA1) {
        throw ConfigError{invalid(fmt::format("exec plugin of {}: invalid apiVersion {}", userName, goQuote(exec.apiVersion)))};
    }
    if (exec.interactiveMode.empty()) {
        if (exec.apiVersion == EXEC_API_V1) {
            throw ConfigError{invalid(fmt::format("interactiveMode must be specified for {} to use exec authentication plugin", userName))};
        }
        exec.interactiveMode = "IfAvailable";
    }
    if (exec.interactiveMode != "Never" && exec.interactiveMode != "IfAvailable" && exec.interactiveMode != "Always") {
        throw ConfigError{invalid(fmt::format("invalid interactiveMode for {}: {}", userName, goQuote(exec.interactiveMode)))};
    }
    // A relative command with a folder in it is taken from the kubeconfig's folder; a bare name is
    // looked up in the search path.
    if (exec.command.find('/') != std::string::npos) exec.command = resolvePath(configDir, exec.command);
    if (YAML::Node args = node["args"]; args && !args.IsNull()) {
        if (!args.IsSequence()) throw ConfigError{invalid("exec args is not a list")};
        for (const YAML::Node& a : args) {
            if (!a.IsScalar()) throw ConfigError{invalid("exec args holds a value that is not a text")};
            exec.args.push_back(a.Scalar());
        }
    }
    if (YAML::Node env = node["env"]; env && !env.IsNull()) {
        if (!env.IsSequence()) throw ConfigError{invalid("exec env is not a list")};
        for (const YAML::Node& e : env) {
            std::string name = scalar(e, "name");
            if (name.empty()) throw ConfigError{invalid("exec env entry without a name")};
            exec.env.push_back({name, scalar(e, "value")});
        }
    }
    return exec;
}

KubeconfigContext select(const YAML::Node& root, const std::string& configDir) {
    if (!root || root.IsNull()) throw ConfigError{EMPTY_CONFIG};
    if (!root.IsMap()) throw ConfigError{"the file is not a kubeconfig (a mapping is expected)"};
    std::string contextName = scalar(root, "current-context");
    if (contextName.empty()) throw ConfigError{EMPTY_CONFIG};

    bool found = false;
    YAML::Node context = findNamed(root, "contexts", "context", contextName, found);
    if (!found) throw ConfigError{fmt::format("context was not found for specified context: {}", contextName)};
    std::string clusterName = scalar(context, "cluster");
    std::string userName = scalar(context, "user");

    YAML::Node cluster = findNamed(root, "clusters", "cluster", clusterName, found);
    if (!found && !clusterName.empty()) {
        throw ConfigError{invalid(fmt::format("cluster {} was not found for context {}", goQuote(clusterName), goQuote(contextName)))};
    }
    KubeconfigContext sel;
    sel.userName = userName;
    ClusterConnection& c = sel.config;
    c.server = scalar(cluster, "server");
    if (c.server.empty()) throw ConfigError{invalid(fmt::format("no server found for cluster {}", goQuote(clusterName)))};
    std::string clusterOwner = fmt::format("cluster {}", goQuote(clusterName));
    c.caData = dataOrFile(cluster, "certificate-authority", clusterOwner, configDir);
    c.insecureSkipTlsVerify = boolean(cluster, "insecure-skip-tls-verify");
    c.tlsServerName = scalar(cluster, "tls-server-name");
    c.proxyUrl = scalar(cluster, "proxy-url");
    if (c.insecureSkipTlsVerify && !c.caData.empty()) {
        throw ConfigError{invalid(fmt::format(
            "specifying a root certificates file with the insecure flag is not allowed for {}", clusterOwner))};
    }

    if (userName.empty()) return sel;
    YAML::Node user = findNamed(root, "users", "user", userName, found);
    if (!found) {
        throw ConfigError{invalid(fmt::format("user {} was not found for context {}", goQuote(userName), goQuote(contextName)))};
    }
    std::string userOwner = fmt::format("user {}", goQuote(userName));
    c.clientCertData = dataOrFile(user, "client-certificate", userOwner, configDir);
    c.clientKeyData = dataOrFile(user, "client-key", userOwner, configDir);
    if (!c.clientCertData.empty() && c.clientKeyData.empty()) {
        throw ConfigError{invalid(fmt::format("client-key-data or client-key must be specified for {} to use the clientCert authentication method", goQuote(userName)))};
    }
    if (c.clientCertData.empty() && !c.clientKeyData.empty()) {
        throw ConfigError{invalid(fmt::format("client-certificate-data or client-certificate must be specified for {} to use the clientCert authentication method", goQuote(userName)))};
    }
    std::string tokenFile = scalar(user, "tokenFile");
    if (!tokenFile.empty()) {
        std::string path = resolvePath(configDir, tokenFile);
        try {
            c.bearerToken = trimSpace(readReferenced(path));
        } catch (const ConfigError& e) {
            throw ConfigError{invalid(fmt::format("unable to read tokenFile {} for {} due to {}", path, userOwner, e.text))};
        }
    } else {
        c.bearerToken = scalar(user, "token");
    }
    c.username = scalar(user, "username");
    c.password = scalar(user, "password");
    for (const auto& [field, value] : {std::pair<const char*, const std::string*>{"token", &c.bearerToken},
                                       {"username", &c.username}, {"password", &c.password}}) {
        if (breaksHeaderLine(*value)) {
            throw ConfigError{invalid(fmt::format("the {} of user {} holds a line break or a NUL character", field,
                                                  goQuote(userName)))};
        }
    }
    if (!c.bearerToken.empty() && (!c.username.empty() || !c.password.empty())) {
        throw ConfigError{invalid(fmt::format(
            "more than one authentication method found for {}; found [token basicAuth], only one is allowed", userName))};
    }
    if (YAML::Node exec = user.IsMap() ? user["exec"] : YAML::Node(); exec && !exec.IsNull()) {
        sel.exec = execFrom(exec, userName, configDir);
    }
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
    try {
        YAML::Node root = YAML::Load(text);
        return select(root, configDir);
    } catch (const ConfigError& e) {
        if (e.text.rfind("invalid configuration: ", 0) == 0 || e.text.rfind("context was not found", 0) == 0) {
            return tl::unexpected(e.text);
        }
        return tl::unexpected(fmt::format("error loading config file {}: {}", goQuote(path), e.text));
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
