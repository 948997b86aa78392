/*
 * Prepares outside text for one output line: clippedForLine cuts it short only at a boundary
 * between UTF-8 sequences, and escapeControlCharacters walks it one decoded sequence at a time,
 * writing controls and undecodable bytes as escapes and copying everything else.
 */
#include "base/line_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace orvane {

std::string clippedForLine(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    size_t end = 0;
    while (end < maxBytes) {
        size_t len = 1;
        decodeUtf8(text, end, len);
        // The cut falls before any sequence that would cross maxBytes. With maxBytes 5 and a
        // two-byte character at offset 4, end stays 4 and the result is those 4 bytes plus "...",
        // so a clipped line can be up to maxBytes + 3 bytes.
        if (end + len > maxBytes) break;
        end += len;
    }
    std::string out(text.substr(0, end));
    out += "...";
    return out;
}

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const int32_t cp = decodeUtf8(text, i, len);
        if (cp < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", cp);
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += fmt::format("\\u{:04x}", cp);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace orvane
