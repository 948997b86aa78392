#pragma once
// The process and its surroundings: arguments, environment, home folder, limits.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orvane::sys {

// The argument vector as UTF-8 text (on Windows read from the wide command line, whatever the code page).
std::vector<std::string> programArguments(int argc, char** argv);

// An environment variable as UTF-8 text; nothing when it is unset.
std::optional<std::string> environmentVariable(const std::string& name);

// The whole environment, "NAME=value" each, in the system's order.
std::vector<std::string> environmentEntries();

// The user's home folder as the platform reports it: $HOME, else the password database (on Windows
// %USERPROFILE%); "" when nothing tells.
std::string homeFolder();

// How many files and sockets the process may have open at once; nothing when there is no limit worth
// counting.
std::optional<size_t> openFileLimit();

}  // namespace orvane::sys
