/*
 * The POSIX half of the process queries: arguments copied as given, the environment through getenv
 * and environ, the home folder from HOME or else the password database, and the soft open-file
 * limit.
 */
#include "base/sys/system.hpp"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace orvane::sys {

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> environmentEntries() {
    std::vector<std::string> entries;
    // environ may be null when the environment was cleared; the loop stops at the first null
    // entry.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    return entries;
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset.
    if (home != nullptr && *home != '\0') return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    // When 16384 bytes are too small, getpwuid_r fails and the result is "".
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return "";
}

std::optional<size_t> openFileLimit() {
    struct rlimit limit {};
    // Only the soft limit counts; an unlimited one gives nothing.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace orvane::sys
