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

// A path of the local file system joined from the non-empty parts with the platform's separator and cleaned by
// the platform's rules: joinPath on POSIX systems; on Windows "\\" and cleanWindowsPath. All parts empty gives "".
std::string joinLocalPath(std::initializer_list<std::string_view> parts);

// The path of the entry name inside folder, with the platform's separator ("/" on POSIX systems, "\\" on
// Windows), nothing cleaned.
std::string childPath(const std::string& folder, const std::string& name);

// The user's home folder: $HOME, else the password database; "" when neither tells.
std::string userHomeDir();

}  // namespace orvane
