#pragma once
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/platform.hpp"

namespace orvane {

// Parses an "/ipfs/<cid>[/...]" content path: cleaned lexically, at least two elements, the second a CID.
// Gives the path's text ("/" + elements, with a trailing "/" kept), or "invalid path %q: <reason>".
tl::expected<std::string, std::string> parseIpfsPath(std::string_view text);

// Whether a publish path names content already on the node (its first six bytes are "/ipfs/").
bool isIpfsContentPath(std::string_view path);

// The place of new content inside a published tree: trailing "/" removed; a place that does not begin
// with "/" is taken as if it did ("docs" means "/docs").
std::string normalizeInPath(std::string_view inPath);

// The staging folder of a key in the node's mutable file system.
std::string stagingRootFolder(const std::string& keyName);

// fullInPath without its last element and the separator before it, the last element found as the
// platform's base-name function finds it (on Windows "\" separates as well as "/").
std::string parentOfInPath(const std::string& fullInPath, Platform platform);

}  // namespace orvane
