#pragma once
#include <functional>
#include <optional>
#include <string>

namespace orvane {

// Looks an environment variable up; nothing when it is unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Looks a variable up in the process environment.
std::optional<std::string> processEnv(const std::string& name);

}  // namespace orvane
