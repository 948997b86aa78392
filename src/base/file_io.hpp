#pragma once
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// Why a whole-file read failed: the operation ("open" or "read") and the errno value.
struct FileFailure {
    std::string op;
    int err = 0;
    bool operator==(const FileFailure&) const = default;
};

// The whole content of a file, byte for byte, or the failure; reports nothing. A file longer than maxBytes (a device
// that never ends, say) fails as a read with EFBIG.
tl::expected<std::string, FileFailure> readWholeFile(const std::string& filePath,
                                                     size_t maxBytes = std::numeric_limits<size_t>::max());

// Writes all of data to fd, retrying after interruptions and short writes; gives 0 or the errno value.
int writeAll(int fd, std::string_view data);

// "<op> <path>: <reason>" for an errno value, the form every file error of the tool takes.
std::string fileErrorText(const std::string& op, const std::string& path, int err);

}  // namespace orvane
