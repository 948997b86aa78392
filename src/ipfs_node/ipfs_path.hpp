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

// normalizeInPath of inPath, or why it names no place inside the tree: an element "." or ".." (the node
// resolves them, so "/../x" would reach beside the key's staging folder) gives
// `invalid place "<inPath>": the elements "." and ".." are not allowed`. Empty elements ("a//b") are kept;
// the node reads them as one "/". A backslash is an ordinary byte of an element on the node.
tl::expected<std::string, std::string> placeInTree(std::string_view inPath);

// The name of a key's staging folder inside "/_orvane": the key name itself when it is a plain path
// element; otherwise every "%", "/" and "\" of it written as "%25", "%2F" and "%5C", and a name that is
// then empty, "." or ".." written as "%", "%2E" or "%2E%2E". Two keys never get the same folder, and no
// key's folder is "/_orvane" itself or outside it.
std::string stagingFolderName(std::string_view keyName);

// The staging folder of a key in the node's mutable file system: "/_orvane/" and stagingFolderName.
std::string stagingRootFolder(const std::string& keyName);

// fullInPath without its last element and the separator before it, the last element found as the
// platform's base-name function finds it (on Windows "\" separates as well as "/").
std::string parentOfInPath(const std::string& fullInPath, Platform platform);

}  // namespace orvane
