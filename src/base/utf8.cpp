/*
 * Decodes and encodes UTF-8 one code point at a time. isValidUtf8 walks the text with decodeUtf8,
 * advancing by the len it reports, and appendUtf8 writes the one- to four-byte form chosen by the
 * code point's range.
 */
#include "base/utf8.hpp"

namespace orvane {

int32_t decodeUtf8(std::string_view text, size_t pos, size_t& len) {
    len = 1;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return b0;
    size_t need;
    uint32_t cp;
    uint32_t min;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above only values past
    // U+10FFFF, so these fall to -1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // The last continuation byte, at pos + need, must lie inside text.
    if (pos + need >= text.size()) return -1;
    for (size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    len = need + 1;
    return static_cast<int32_t>(cp);
}

bool isValidUtf8(std::string_view text) {
    // decodeUtf8 always sets len to at least 1, so the loop advances on every step.
    for (size_t i = 0, len = 0; i < text.size(); i += len) {
        if (decodeUtf8(text, i, len) < 0) return false;
    }
    return true;
}

// For example, U+00E9 takes the two-byte branch and becomes 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace orvane
