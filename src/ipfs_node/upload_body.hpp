#pragma once
// The multipart body of an upload to the node, produced while it is sent: file bytes and the listings of
// inner folders are read only when the body reaches them, so memory does not grow with the tree.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ipfs_node/node_http.hpp"
#include "base/platform.hpp"
#include "base/unique_fd.hpp"

namespace orvane {

enum class EntryKind { File, Folder, Symlink };

// The mode sent for an entry: its permission bits, plus 2^31 for a folder and 2^27 for a link (whose
// permission bits are always 0777).
uint32_t uploadMode(EntryKind kind, uint32_t permissionBits);
// The permission bits of an entry as the platform reports them (on Windows only the read-only attribute
// tells: 0666/0444 for a file, 0777/0555 for a folder).
uint32_t platformPermissionBits(EntryKind kind, uint32_t posixBits, bool readOnlyAttribute, Platform platform);

// The platform's notation of a file mode, e.g. "prw-r--r--" for a named pipe.
std::string fileModeText(uint32_t mode);
// "unrecognized file type for <path>: <mode>", for an entry that is neither a file, a folder nor a link.
std::string unrecognizedFileTypeText(const std::string& path, uint32_t mode);

struct PartHeaderInput {
    std::string name;  // before escaping; "" for a lone file
    EntryKind kind = EntryKind::File;
    std::optional<uint32_t> mode;        // sent when present
    std::optional<int64_t> mtime;        // seconds, sent when present
    int64_t mtimeNsecs = 0;              // sent when not 0 (with mtime)
    std::optional<std::string> absPath;  // files only
    bool absPathEncoded = true;          // "Abspath-Encoded" with the escaped path, else "Abspath" unchanged
                                         // (unless the path holds a control character: then encoded all the same)
};

// The header block of one part, from the boundary line to the empty line.
std::string multipartPartHeader(const std::string& boundary, bool first, const PartHeaderInput& part);

// A random boundary (60 hexadecimal digits, 240 random bits).
std::string randomMultipartBoundary();

// How far a folder upload has come: regular files read to their end and file bytes read, of the totals.
struct UploadProgress {
    uint64_t filesSent = 0;
    uint64_t bytesSent = 0;
    uint64_t filesTotal = 0;
    uint64_t bytesTotal = 0;
    std::chrono::steady_clock::duration elapsed{};
};
using UploadProgressFn = std::function<void(const UploadProgress&)>;

// The regular files and their bytes that a folder upload sends (the same entries as the body: names
// beginning with "." left out, links not followed). An error gives its text.
struct UploadTotals {
    uint64_t files = 0;
    uint64_t bytes = 0;
};
tl::expected<UploadTotals, std::string> measureUploadTree(const std::string& localPath);

// One line of progress: "Uploading 12/4000 files, 3.0 MiB of 1.0 GiB, 80.5 MiB/s".
std::string uploadProgressText(const UploadProgress& p);

class MultipartUpload : public UploadSource {
public:
    // One file: a single part with an empty name, read from fd, which is closed once read to its end.
    static std::unique_ptr<MultipartUpload> forFile(UniqueFd fd, const std::string& path, bool absPathEncoded);
    // A folder tree. Reads the folder's own listing now; an error gives its text.
    static tl::expected<std::unique_ptr<MultipartUpload>, std::string> forFolder(const std::string& localPath,
                                                                                 bool absPathEncoded);

    const std::string& boundary() const { return boundary_; }
    // Calls onProgress with the counts so far, at most every interval while the body is read.
    void setProgress(UploadTotals totals, UploadProgressFn onProgress,
                     std::chrono::steady_clock::duration interval = std::chrono::milliseconds(200));
    tl::expected<size_t, std::string> read(char* buf, size_t len) override;

private:
    // A folder whose entries are being sent.
    struct Frame {
        std::string localPath;
        std::string partName;
        std::vector<std::string> names;
        size_t next = 0;
    };
    MultipartUpload() = default;
    // Queues the next part (or the closing boundary).
    tl::expected<void, std::string> advance();
    void queuePart(const PartHeaderInput& part);
    void queueLoneFile();
    // The part of one entry of a folder in the tree.
    tl::expected<void, std::string> queueEntry(const std::string& localPath, const std::string& partName);
    // The next bytes of the open file; 0 once it has been read to its end (and closed).
    tl::expected<size_t, std::string> readFile(char* buf, size_t len);
    void reportProgress(bool force);

    std::string boundary_;
    bool absPathEncoded_ = true;
    bool first_ = true;
    bool finished_ = false;
    std::string pending_;
    size_t pendingOffset_ = 0;
    UniqueFd file_;         // the file whose bytes follow the queued part header
    std::string filePath_;  // of file_, for error texts
    // lone-file mode
    bool loneFile_ = false;
    bool loneFileQueued_ = false;
    UniqueFd loneFd_;  // the lone file, until its part header has been queued
    // folder mode
    std::string rootAbsPath_;
    std::optional<PartHeaderInput> rootPart_;
    std::vector<Frame> stack_;
    // progress
    UploadProgressFn onProgress_;
    UploadProgress progress_;
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point lastReport_{};
    std::chrono::steady_clock::duration interval_{};
};

// The sorted names of a folder's entries that do not begin with "."; an error gives the text.
tl::expected<std::vector<std::string>, std::string> listVisibleEntries(const std::string& folder);

}  // namespace orvane
