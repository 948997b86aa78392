#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/line_text.hpp"

namespace orvane {

// A JSON library error's text without its "[json.exception.…] " tag. The token it quotes ("last read: '…'") is
// cut to a short prefix: an unterminated string would otherwise bring the whole rest of the document.
inline std::string jsonErrorText(const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) what = what.substr(close + 2);
    }
    constexpr std::string_view LAST_READ = "; last read: '";
    const auto token = what.find(LAST_READ);
    const auto quoteEnd = what.rfind('\'');
    if (token != std::string::npos && quoteEnd != std::string::npos && quoteEnd >= token + LAST_READ.size()) {
        const size_t start = token + LAST_READ.size();
        what = what.substr(0, start) + clippedForLine(std::string_view(what).substr(start, quoteEnd - start)) +
               what.substr(quoteEnd);
    }
    return what;
}

}  // namespace orvane
