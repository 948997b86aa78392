#pragma once
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// The failure of a read that asked for a regular file and found another kind (a FIFO, a device, a folder). No
// errno value means this; fileErrorText words it "not a regular file".
inline constexpr int NOT_A_REGULAR_FILE = -1;

// Why a whole-file read failed: the operation ("open" or "read") and the errno value (or NOT_A_REGULAR_FILE).
struct FileFailure {
    std::string op;
    int err = 0;
    bool operator==(const FileFailure&) const = default;
};

// Which files a whole-file read takes.
enum class FileKinds {
    Any,          // whatever opens: also a FIFO or a device that a caller names on purpose
    RegularOnly,  // a regular file (after links are followed); a folder fails the read with EISDIR, anything else
                  // the open with NOT_A_REGULAR_FILE
};

// The whole content of a file, byte for byte, or the failure; reports nothing. The open never waits (a FIFO
// with no writer does not hold the tool up). A file longer than maxBytes (a device that never ends, say) fails
// as a read with EFBIG.
tl::expected<std::string, FileFailure> readWholeFile(const std::string& filePath,
                                                     size_t maxBytes = std::numeric_limits<size_t>::max(),
                                                     FileKinds kinds = FileKinds::Any);

// Writes all of data to fd, retrying after interruptions and short writes (and waiting while a non-blocking fd is
// full); gives 0 or the errno value.
int writeAll(int fd, std::string_view data);

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is closed, so that no file or socket the
// tool opens later becomes its standard error (and gets its lines) or a child's standard stream. Call first
// thing in main, before any other open.
void ensureStandardDescriptorsOpen();

// "<op> <path>: <reason>" for an errno value (or NOT_A_REGULAR_FILE), the form every file error of the tool takes.
std::string fileErrorText(const std::string& op, const std::string& path, int err);

}  // namespace orvane
