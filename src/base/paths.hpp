#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane {

// Lexical clean of a "/"-separated path: repeated slashes collapse, "." elements go, ".." removes the
// element before it (at the root it is dropped); "" becomes ".". No trailing slash is kept except for "/".
std::string cleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; all parts empty gives "".
std::string joinPath(std::initializer_list<std::string_view> parts);

// The user's home folder: $HOME, else the password database; "" when neither tells.
std::string userHomeDir();

}  // namespace orvane
