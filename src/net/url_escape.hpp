#pragma once
#include <string>
#include <string_view>

namespace orvane {

// Percent-encodes every byte of s but the unreserved characters (letters, digits, "-", ".", "_", "~"),
// so that s stays one segment of a URL path.
std::string escapePathSegment(std::string_view s);

// The same for a key or value of a query (or form) string, but a space becomes "+".
std::string escapeQueryComponent(std::string_view s);

// The URL with any password of its user part replaced by "xxxxx", as it may go into an error text.
std::string redactedUrl(const std::string& url);

}  // namespace orvane
