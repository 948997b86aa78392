#include "state/state_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "base/utf8.hpp"
#include "state/json_writer.hpp"

namespace orvane {

namespace {

using Json = nlohmann::ordered_json;

std::string configPath(const StateFolder& folder, const char* fileName) {
    return joinPath({folder.directory, fileName});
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
tl::expected<void, std::string> ensureDirectory(const std::string& dir) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
    // Any other look-up failure (no search permission, a file in the way) is left to the open that follows,
    // which meets the same cause and reports it for the operation that was asked for; creating folders
    // would only fail on it as well, under another name.
    if (errno != ENOENT) return {};
    std::string partial;
    size_t pos = 0;
    const std::string cleaned = cleanPath(dir);
    while (pos <= cleaned.size()) {
        size_t next = cleaned.find('/', pos);
        if (next == std::string::npos) next = cleaned.size();
        partial = cleaned.substr(0, next);
        pos = next + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            return tl::unexpected(fileErrorText("mkdir", partial, errno));
        }
    }
    return {};
}

// The path that path names once every symbolic link of its last component is followed (the link's
// target need not exist). Gives path itself when it is no link; stops after 40 links, as the system does.
std::string followLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat lst {};
        if (::lstat(current.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return current;
        std::string link(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : PATH_MAX), '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0) return current;
        link.resize(static_cast<size_t>(n));
        if (link.empty()) return current;
        if (link.front() == '/') {
            current = link;
        } else {
            const auto slash = current.rfind('/');
            current = slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
        }
    }
    return current;
}

// Where a save writes, once links are followed, and what is there now.
struct SaveTarget {
    std::string path;
    bool exists = false;
    struct stat st {};
};

// The target of a save of the state file at path: a regular file the user may write, or none yet.
tl::expected<SaveTarget, std::string> saveTarget(const std::string& path) {
    SaveTarget target;
    // A state file that is a symbolic link is rewritten where the link points, also when the link
    // dangles: the save then creates its target.
    target.path = followLinks(path);
    target.exists = ::stat(target.path.c_str(), &target.st) == 0;
    if (target.exists && !S_ISREG(target.st.st_mode)) {
        return tl::unexpected(fmt::format("open {}: not a regular file", path));
    }
    // The file is replaced through a temporary file and a rename, which needs only the folder to be
    // writable: a file the user may not write is refused as opening it for writing would be.
    if (target.exists && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
        return tl::unexpected(fileErrorText("open", path, errno));
    }
    return target;
}

// Writes bytes to a new file beside the target (with the target's mode and, where allowed, owner) and
// renames it over the target. Errors name path, the state file as the user knows it.
tl::expected<void, std::string> replaceFile(const SaveTarget& target, const std::string& path,
                                            const std::string& bytes) {
    const auto slash = target.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.path.substr(0, slash));
    const std::string base = slash == std::string::npos ? target.path : target.path.substr(slash + 1);
    std::random_device rd;
    const std::string temp = fmt::format("{}/.{}.tmp-{}-{:08x}", dir, base, ::getpid(), rd());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return tl::unexpected(fileErrorText("open", path, errno));
    if (target.exists) {
        (void)::fchmod(fd.get(), target.st.st_mode & 07777);
        if (::fchown(fd.get(), target.st.st_uid, target.st.st_gid) != 0) {
            // keeping the owner is best effort
        }
    }
    int err = writeAll(fd.get(), bytes);
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    fd.reset();
    if (err == 0 && ::rename(temp.c_str(), target.path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return tl::unexpected(fileErrorText("write", path, err));
    }
    const UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd) (void)::fsync(dirFd.get());
    return {};
}

tl::expected<void, std::string> saveStateFile(const StateFolder& folder, const char* fileName, const std::string& bytes,
                                              bool loadedFromUnreadableFile) {
    const std::string path = configPath(folder, fileName);
    if (auto made = ensureDirectory(folder.directory); !made) return made;
    if (loadedFromUnreadableFile) {
        return tl::unexpected(
            fmt::format("{} was left unchanged: it could not be read, and saving over it would lose its content",
                        path));
    }
    auto target = saveTarget(path);
    if (!target) return tl::unexpected(target.error());
    // An interrupt waits until the file is in place (or the attempt failed): no temporary file is left.
    const InterruptScope scope;
    return replaceFile(*target, path, bytes);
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
// flock(LOCK_EX), retried after interruptions; gives 0 or the errno value.
int lockExclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The descriptor that holds the exclusive lock for the state file, or the failure's text.
tl::expected<UniqueFd, std::string> lockFolder(const StateFolder& folder, const std::string& fileName) {
    // The lock is taken on the configuration folder itself, opened for reading only: it needs no file
    // that could be missing, unwritable or of the wrong kind, and every process that can read the
    // folder takes the same lock.
    if (auto made = ensureDirectory(folder.directory); !made) return tl::unexpected(made.error());
    const std::string dir = folder.directory.empty() ? std::string(".") : folder.directory;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return tl::unexpected(fileErrorText("lock", dir, errno));
    int err = lockExclusive(fd.get());
    if (err == 0) return fd;
    if (err == EBADF || err == ENOLCK || err == EOPNOTSUPP || err == EINVAL) {
        // Some network file systems lock only descriptors open for writing, which a folder never is:
        // there the lock is taken on a lock file beside the state file instead.
        const std::string lockPath = configPath(folder, fileName.c_str()) + ".lock";
        fd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) return tl::unexpected(fileErrorText("lock", lockPath, errno));
        err = lockExclusive(fd.get());
        if (err == 0) return fd;
    }
    return tl::unexpected(fileErrorText("lock", dir, err));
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
    const std::string dir = joinPath({folder.directory.empty() ? std::string(".") : folder.directory, "locks"});
    if (auto made = ensureDirectory(dir); !made) {
        folder.errors(made.error());
        return;
    }
    const std::string path = joinPath({dir, nameLockFileName(kind, name)});
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        folder.errors(fileErrorText("lock", path, errno));
        return;
    }
    int err = 0;
    do {
        err = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    } while (err == EINTR);
    if (err == EWOULDBLOCK) {
        if (onWait) onWait();
        err = lockExclusive(fd.get());
    }
    if (err != 0) {
        folder.errors(fileErrorText("lock", path, err));
        return;
    }
    fd_ = std::move(fd);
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
