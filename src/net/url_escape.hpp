#pragma once
#include <string>

namespace orvane {

// Percent-encodes every byte of s but the unreserved characters (letters, digits, "-", ".", "_", "~"),
// so that s stays one segment of a URL path.
std::string escapePathSegment(const std::string& s);

// The URL with any password of its user part replaced by "xxxxx", as it may go into an error text.
std::string redactedUrl(const std::string& url);

}  // namespace orvane
