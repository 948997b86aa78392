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

// Whether the system takes two environment variable names that differ only in ASCII case for one (Windows
// does: "Path" and "PATH" name the same variable).
#ifdef _WIN32
inline constexpr bool ENVIRONMENT_NAMES_IGNORE_CASE = true;
#else
inline constexpr bool ENVIRONMENT_NAMES_IGNORE_CASE = false;
#endif

// The user's home folder as the platform reports it: $HOME, else the password database (on Windows
// %USERPROFILE%); "" when nothing tells.
std::string homeFolder();

// How many files and sockets the process may have open at once; nothing when there is no limit worth
// counting.
std::optional<size_t> openFileLimit();

}  // namespace orvane::sys
