#include "state/state_files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/file_io.hpp"
#include "base/interrupts.hpp"
#include "base/json_error.hpp"
#include "base/json_limits.hpp"
#include "base/line_text.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "base/sys/files.hpp"
#include "base/utf8.hpp"
#include "state/json_writer.hpp"

namespace orvane {

namespace {

using Json = nlohmann::ordered_json;

std::string configPath(const StateFolder& folder, const char* fileName) {
    return joinLocalPath({folder.directory, fileName});
}

// ---- writing ----

std::string encodeDocument(std::string_view key, const std::string& valueText) {
    std::string out = "{\n  ";
    appendJsonString(out, key);
    out += ": ";
    out += valueText;
    out += "\n}\n";
    return out;
}

}  // namespace

std::string encodeUrlConfig(const URLConfig& config) {
    std::string value;
    if (!config.URLs) {
        value = "null";
    } else if (config.URLs->empty()) {
        value = "[]";
    } else {
        value = "[\n";
        for (size_t i = 0; i < config.URLs->size(); ++i) {
            value += "    ";
            appendJsonString(value, (*config.URLs)[i]);
            if (i + 1 < config.URLs->size()) value += ",";
            value += "\n";
        }
        value += "  ]";
    }
    return encodeDocument("urls", value);
}

std::string encodeIpfsConfig(const IpfsConfig& config) {
    std::string value;
    const auto& map = config.PublishPathByKeyName;
    if (!map) {
        value = "null";
    } else if (map->empty()) {
        value = "{}";
    } else {
        value = "{\n";
        size_t i = 0;
        for (const auto& [k, v] : *map) {  // std::map orders its keys byte by byte
            value += "    ";
            appendJsonString(value, k);
            value += ": ";
            appendJsonString(value, v);
            if (++i < map->size()) value += ",";
            value += "\n";
        }
        value += "  }";
    }
    return encodeDocument("publishPathByKeyName", value);
}

namespace {

// ---- reading ----

struct DecodeError {
    std::string text;
};

std::string jsonTypeName(const Json& v) {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number";
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

// Bytes that are not valid UTF-8 read as U+FFFD, as the writer stores them.
std::string replaceInvalidUtf8(const std::string& content) {
    std::string out;
    out.reserve(content.size());
    for (size_t i = 0; i < content.size();) {
        size_t len = 1;
        if (decodeUtf8(content, i, len) < 0) {
            appendUtf8(out, 0xFFFD);
        } else {
            out.append(content, i, len);
        }
        i += len;
    }
    return out;
}


const char* outlineKindName(JsonOutline::Kind kind) {
    switch (kind) {
        case JsonOutline::Kind::Object: return "object";
        case JsonOutline::Kind::Array: return "array";
        case JsonOutline::Kind::String: return "string";
        case JsonOutline::Kind::Number: return "number";
        case JsonOutline::Kind::Boolean: return "bool";
        case JsonOutline::Kind::Null: break;
    }
    return "null";
}

// The JSON library's text for a document that breaks the grammar (the scanner below found where).
std::string syntaxErrorText(const std::string& text) {
    try {
        std::istringstream in(text);
        Json doc;
        in >> doc;
    } catch (const nlohmann::json::exception& e) {
        return jsonErrorText(e);
    }
    return "syntax error: the document is not valid JSON";
}

// Reads the first JSON value of content and calls assign for every key that names the record's key
// (exactly or, failing that, without regard to letter case), in document order; assign gives an error
// text or nothing. The whole value is checked against the grammar and its depth bounded, but only the
// record's key is decoded: what the tool does not use (a number out of range, say) cannot make the file
// unreadable. An error names the file.
template <typename Assign>
tl::expected<void, std::string> decodeRecord(const std::string& path, const std::string& content, std::string_view key,
                                             Assign assign) {
    auto fail = [&](const std::string& why) { return tl::unexpected(fmt::format("{}: {}", path, why)); };
    const std::string text = replaceInvalidUtf8(content);
    auto outline = outlineFirstJsonValue(text);
    if (!outline) return fail(outline.error().tooDeep ? jsonTooDeepText() : syntaxErrorText(text));
    if (outline->kind == JsonOutline::Kind::Null) return {};
    if (outline->kind != JsonOutline::Kind::Object) {
        return fail(fmt::format("cannot read a JSON {} as the state object", outlineKindName(outline->kind)));
    }
    std::vector<std::pair<std::string, std::string_view>> members;
    members.reserve(outline->members.size());
    bool exact = false;
    for (const JsonMember& m : outline->members) {
        std::string name;
        try {
            name = Json::parse(m.key).get<std::string>();  // a string token; its escapes may still be unpaired
        } catch (const nlohmann::json::exception&) {
            return fail(syntaxErrorText(text));
        }
        if (name == key) exact = true;
        members.emplace_back(std::move(name), m.value);
    }
    for (const auto& [name, valueText] : members) {
        const bool match = exact ? name == key : equalsIgnoringAsciiCase(name, key);
        if (!match) continue;
        Json value;
        try {
            value = Json::parse(valueText);
        } catch (const nlohmann::json::exception& e) {
            return fail(jsonErrorText(e));
        }
        if (auto assigned = assign(value); !assigned) return fail(assigned.error());
    }
    return {};
}

// The content of a state file, nothing when there is none, or the failure's text. Only a regular file is read
// (a FIFO or a device in its place is refused, not waited on or read for ever), and at most MAX_STATE_FILE_BYTES.
tl::expected<std::optional<std::string>, std::string> readStateFile(const std::string& path) {
    auto content = readWholeFile(path, MAX_STATE_FILE_BYTES, FileKinds::RegularOnly);
    if (content) return std::move(*content);
    const FileFailure& failure = content.error();
    // Only a file or folder that does not exist reads as the first state; a configuration "folder" that
    // is a regular file (ENOTDIR) is a fault to report, as a save would.
    if (failure.op == "open" && failure.err == ENOENT) return std::nullopt;
    return tl::unexpected(fileErrorText(failure.op, path, failure.err));
}

using UrlList = std::vector<std::string>;
using PathMap = std::map<std::string, std::string>;

// The "urls" value: nothing for null, "" for a null entry.
tl::expected<std::optional<UrlList>, std::string> urlListFrom(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) {
        return tl::unexpected(fmt::format("cannot read a JSON {} as the list \"urls\"", jsonTypeName(v)));
    }
    UrlList urls;
    urls.reserve(v.size());
    for (const auto& item : v) {
        if (item.is_null()) {
            urls.emplace_back();
        } else if (item.is_string()) {
            urls.push_back(item.get<std::string>());
        } else {
            return tl::unexpected(fmt::format("cannot read a JSON {} as an entry of \"urls\"", jsonTypeName(item)));
        }
    }
    return urls;
}

// The "publishPathByKeyName" value: nothing for null, "" for a null path.
tl::expected<std::optional<PathMap>, std::string> pathMapFrom(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) {
        return tl::unexpected(
            fmt::format("cannot read a JSON {} as the map \"publishPathByKeyName\"", jsonTypeName(v)));
    }
    PathMap map;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.value().is_null()) {
            map[it.key()] = "";
        } else if (it.value().is_string()) {
            map[it.key()] = it.value().get<std::string>();
        } else {
            return tl::unexpected(fmt::format("cannot read a JSON {} as the path of key {}", jsonTypeName(it.value()),
                                              clippedForLine(it.key())));
        }
    }
    return map;
}

// Loads the record of a state file into its field: the fresh record when the file does not exist, the
// unreadable one (the error written) when it cannot be decoded, nothing (the error written) when it cannot
// be read.
template <typename Config, typename Value>
std::optional<Config> loadRecord(const StateFolder& folder, const char* fileName, std::string_view key,
                                 std::optional<Value> Config::*field,
                                 tl::expected<std::optional<Value>, std::string> (*valueFrom)(const Json&),
                                 Config fresh, Config unreadable) {
    const std::string path = configPath(folder, fileName);
    auto content = readStateFile(path);
    if (!content) {
        folder.errors(content.error());
        return std::nullopt;
    }
    if (!*content) return fresh;
    Config config;
    auto decoded = decodeRecord(path, **content, key, [&](const Json& v) -> tl::expected<void, std::string> {
        auto value = valueFrom(v);
        if (!value) return tl::unexpected(value.error());
        config.*field = std::move(*value);
        return {};
    });
    if (!decoded) {
        folder.errors(decoded.error());
        return unreadable;
    }
    return config;
}

}  // namespace

std::optional<URLConfig> loadOrCreateUrlConfig(const StateFolder& folder) {
    return loadRecord(folder, URL_CONFIG_FILE, "urls", &URLConfig::URLs, urlListFrom, URLConfig{UrlList{}, false},
                      URLConfig{UrlList{}, true});
}

std::optional<IpfsConfig> loadOrCreateIpfsConfig(const StateFolder& folder) {
    return loadRecord(folder, IPFS_CONFIG_FILE, "publishPathByKeyName", &IpfsConfig::PublishPathByKeyName, pathMapFrom,
                      IpfsConfig{}, IpfsConfig{std::nullopt, true});
}

namespace {

// ---- saving ----

// Creates the folder and the missing folders above it.
tl::expected<void, std::string> ensureDirectory(const std::string& dir) { return sys::makeFolders(dir); }

tl::expected<void, std::string> saveStateFile(const StateFolder& folder, const char* fileName, const std::string& bytes,
                                              bool loadedFromUnreadableFile) {
    const std::string path = configPath(folder, fileName);
    if (auto made = ensureDirectory(folder.directory); !made) return made;
    if (loadedFromUnreadableFile) {
        return tl::unexpected(
            fmt::format("{} was left unchanged: it could not be read, and saving over it would lose its content",
                        path));
    }
    // An interrupt waits until the file is in place (or the attempt failed): no temporary file is left.
    const InterruptScope scope;
    return sys::replaceFileAtomically(path, bytes);
}

}  // namespace

void saveUrlConfig(const StateFolder& folder, const URLConfig& config) {
    auto saved = saveStateFile(folder, URL_CONFIG_FILE, encodeUrlConfig(config), config.loadedFromUnreadableFile);
    if (!saved) folder.errors(saved.error());
}

void saveIpfsConfig(const StateFolder& folder, const IpfsConfig& config) {
    auto saved = saveStateFile(folder, IPFS_CONFIG_FILE, encodeIpfsConfig(config), config.loadedFromUnreadableFile);
    if (!saved) folder.errors(saved.error());
}

// ---- locking ----

namespace {
std::mutex& processWideMutex(const std::string& path) {
    static std::mutex guard;
    static std::map<std::string, std::mutex> mutexes;
    std::lock_guard<std::mutex> lock(guard);
    return mutexes[path];
}
// The descriptor that holds the exclusive lock for the state file, or the failure's text.
tl::expected<UniqueFd, std::string> lockFolder(const StateFolder& folder, const std::string& fileName) {
    if (auto made = ensureDirectory(folder.directory); !made) return tl::unexpected(made.error());
    const std::string dir = folder.directory.empty() ? std::string(".") : folder.directory;
    return sys::lockFolder(dir, configPath(folder, fileName.c_str()) + ".lock");
}

}  // namespace

StateFileLock::StateFileLock(const StateFolder& folder, const std::string& fileName)
    : inProcess_(processWideMutex(configPath(folder, fileName.c_str()))) {
    auto locked = lockFolder(folder, fileName);
    if (!locked) {
        folder.errors(locked.error());
        return;
    }
    fd_ = std::move(*locked);
}

// Closing the descriptor (when fd_ ends) releases the lock.
StateFileLock::~StateFileLock() = default;

std::string nameLockFileName(std::string_view kind, std::string_view name) {
    constexpr size_t MAX_ENCODED = 160;
    std::string encoded;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
            c == '.') {
            encoded += c;
        } else {
            encoded += fmt::format("%{:02X}", u);
        }
    }
    if (encoded.size() > MAX_ENCODED) {
        uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
        for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        encoded = fmt::format("{}~{:016x}", encoded.substr(0, MAX_ENCODED), hash);
    }
    return fmt::format("{}-{}.lock", kind, encoded);
}

NameLock::NameLock(const StateFolder& folder, std::string_view kind, std::string_view name,
                   const std::function<void()>& onWait) {
    const std::string dir = joinLocalPath({folder.directory.empty() ? std::string(".") : folder.directory, "locks"});
    if (auto made = ensureDirectory(dir); !made) {
        folder.errors(made.error());
        return;
    }
    const std::string path = joinLocalPath({dir, nameLockFileName(kind, name)});
    auto fd = sys::openLockFile(path);
    if (!fd) {
        folder.errors(fileErrorText("lock", path, fd.error()));
        return;
    }
    int err = sys::lockExclusive(fd->get(), false);
    if (err == EWOULDBLOCK) {
        if (onWait) onWait();
        err = sys::lockExclusive(fd->get(), true);
    }
    if (err != 0) {
        folder.errors(fileErrorText("lock", path, err));
        return;
    }
    fd_ = std::move(*fd);
}

// ---- updating ----

namespace {

template <typename Config>
void updateRecord(const StateFolder& folder, const char* fileName, std::optional<Config> (*load)(const StateFolder&),
                  void (*save)(const StateFolder&, const Config&), const std::function<void(Config&)>& change) {
    StateFileLock lock(folder, fileName);
    if (!lock.held()) return;
    auto config = load(folder);
    if (!config) return;
    change(*config);
    save(folder, *config);
}

}  // namespace

void updateStateFile(const StateFolder& folder, const std::function<void(IpfsConfig&)>& change) {
    updateRecord(folder, IPFS_CONFIG_FILE, loadOrCreateIpfsConfig, saveIpfsConfig, change);
}

void updateStateFile(const StateFolder& folder, const std::function<void(URLConfig&)>& change) {
    updateRecord(folder, URL_CONFIG_FILE, loadOrCreateUrlConfig, saveUrlConfig, change);
}

}  // namespace orvane
