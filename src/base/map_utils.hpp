#pragma once
#include <map>
#include <optional>
#include <string>

namespace orvane {

// The map itself when present (empty or not), else a new empty map.
inline std::map<std::string, std::string> initializeMapIfNeeded(
    std::optional<std::map<std::string, std::string>> theMap) {
    if (theMap) return std::move(*theMap);
    return {};
}

}  // namespace orvane
