#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sink.hpp"
#include "base/unique_fd.hpp"

namespace orvane {

inline constexpr const char* IPFS_CONFIG_FILE = "ipfs.json";
inline constexpr const char* URL_CONFIG_FILE = "url-check.json";

// The largest state file the tool reads. A saved URL or a key name with its path takes some hundred bytes, so
// this leaves room for hundreds of thousands of entries, far more than a hand-kept list holds, while a run that
// reads it (the text, its decoded copy and the record) stays within a few hundred MiB of memory. A larger file is
// refused with one line, and never saved over.
inline constexpr size_t MAX_STATE_FILE_BYTES = size_t{64} << 20;

// The configuration folder that holds the state files, and where their failures are reported.
struct StateFolder {
    std::string directory;
    Sink errors;
};

// The record of ipfs.json. An absent map is written as null, an empty one as {}.
struct IpfsConfig {
    std::optional<std::map<std::string, std::string>> PublishPathByKeyName;
    // Set by a load that found the file unreadable: a save then leaves that file as it is.
    bool loadedFromUnreadableFile = false;
};

// The record of url-check.json. An absent list is written as null, an empty one as [].
struct URLConfig {
    std::optional<std::vector<std::string>> URLs;
    bool loadedFromUnreadableFile = false;
};

std::optional<IpfsConfig> loadOrCreateIpfsConfig(const StateFolder& folder);
void saveIpfsConfig(const StateFolder& folder, const IpfsConfig& config);
std::optional<URLConfig> loadOrCreateUrlConfig(const StateFolder& folder);
void saveUrlConfig(const StateFolder& folder, const URLConfig& config);

// The exact bytes of a state file for a record.
std::string encodeIpfsConfig(const IpfsConfig& config);
std::string encodeUrlConfig(const URLConfig& config);

// Holds an exclusive lock on the configuration folder (flock on the folder opened read-only) from before
// a state file's load to after its save, so that load-change-save cycles of several processes never
// interleave. Read-only commands take none. Acquiring it creates the configuration folder when it is
// missing. Where the folder cannot be locked as such (network file systems that lock only descriptors
// open for writing), "<file>.lock" beside the state file is locked instead. Threads of one process are
// also kept apart by a process-wide mutex per file. When no lock can be had, one error line says so and
// held() is false: the caller stops.
class StateFileLock {
public:
    StateFileLock(const StateFolder& folder, const std::string& fileName);
    ~StateFileLock();
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;
    bool held() const { return fd_.valid(); }

private:
    std::unique_lock<std::mutex> inProcess_;
    UniqueFd fd_;
};

// Holds an exclusive lock that stands for one name of a kind (kind "ipfs-key": a key of the IPFS node)
// from its construction to its end, so that runs of the tool, and threads of one run, that work on the same
// name take turns. The lock is a flock on the file nameLockFileName(kind, name) in the folder "locks" of the
// configuration folder, created (with the folders) when missing and never removed. When another holder has
// it, onWait is called once before the wait. When no lock can be had, one error line says so and held() is
// false: the caller stops.
class NameLock {
public:
    NameLock(const StateFolder& folder, std::string_view kind, std::string_view name,
             const std::function<void()>& onWait = nullptr);
    bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

// "<kind>-<name>.lock", the name with every byte but ASCII letters, digits, "-", "_" and "." written as
// "%XX". A name whose encoded form is longer than 160 bytes keeps its first 160 and gets "~" and 16 hex
// digits of a hash of the whole name: the file name stays within the system's limit, and two names that
// would share a file only take turns.
std::string nameLockFileName(std::string_view kind, std::string_view name);

// One change of a state file, the way every command that edits one makes it: under the StateFileLock, load
// the record, let change edit it, save it. A lock or load that fails has written its one line, and then
// change is not called and nothing is saved; a failed save writes its line as well.
void updateStateFile(const StateFolder& folder, const std::function<void(IpfsConfig&)>& change);
void updateStateFile(const StateFolder& folder, const std::function<void(URLConfig&)>& change);

}  // namespace orvane
