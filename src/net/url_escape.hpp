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

// A free text (an error text of libcurl, a whole error line) with the password of every URL in it replaced by
// "xxxxx" ("http://user:xxxxx@proxy:3128"). A URL's authority is taken to run from its "://" to the next "/",
// "?", "#" or space, and its user part to end at the last "@" in it, so that a password holding "@", a quote or a
// control character is hidden whole; what it cannot tell apart is hidden rather than shown.
std::string redactUrlCredentials(std::string_view text);

}  // namespace orvane
