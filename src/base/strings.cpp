/*
 * ASCII-only string helpers: trimming chosen characters from both ends, and lower-casing or
 * comparing without case. Only the bytes 'A' to 'Z' change, so UTF-8 sequences pass through
 * untouched.
 */
#include "base/strings.hpp"

namespace orvane {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trimmed(std::string_view s, std::string_view chars) {
    const size_t first = s.find_first_not_of(chars);
    // When every character is in chars, or s is empty, the result is an empty view.
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(chars);
    return s.substr(first, last - first + 1);
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

}  // namespace orvane
