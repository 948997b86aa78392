#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace orvane {

// A JSON library error's text without its "[json.exception.…] " tag.
inline std::string jsonErrorText(const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) return what.substr(close + 2);
    }
    return what;
}

}  // namespace orvane
