#include "base/go_quote.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace orvane {

namespace {
// Close to Go's unicode.IsPrint for the characters an operator meets: controls, C1 controls, the soft
// hyphen, the line and paragraph separators, the byte-order mark and non-characters are not printable.
bool isPrintable(uint32_t cp) {
    // C0 controls and DEL.
    if (cp < 0x20 || cp == 0x7F) return false;
    // C1 controls, together with the no-break space U+00A0.
    if (cp >= 0x80 && cp <= 0xA0) return false;
    if (cp == 0xAD) return false;
    if (cp >= 0x2028 && cp <= 0x202E) return false;
    if (cp >= 0x200B && cp <= 0x200F) return false;
    if (cp >= 0x2060 && cp <= 0x206F) return false;
    // The mask catches the last two code points of every plane, e.g. U+1FFFE and U+1FFFF.
    if (cp == 0xFEFF || (cp & 0xFFFE) == 0xFFFE) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;
    // Everything from U+F0000 up, the two supplementary private use planes.
    if (cp >= 0xF0000) return false;
    // Spaces other than U+0020: the ideographic space and the range U+2000 to U+200A.
    if (cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A)) return false;
    return true;
}
}  // namespace

std::string goQuote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        // A negative result is handled as an undecodable byte below; otherwise len holds the
        // sequence's byte count.
        int32_t cp = decodeUtf8(text, i, len);
        if (cp < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            i += 1;
            continue;
        }
        const auto c = static_cast<uint32_t>(cp);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (isPrintable(c)) {
                    // Copies the original len bytes rather than re-encoding the code point.
                    out.append(text.substr(i, len));
                } else if (c < 0x80) {
                    out += fmt::format("\\x{:02x}", c);
                } else if (c < 0x10000) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += fmt::format("\\U{:08x}", c);
                }
        }
        i += len;
    }
    out += "\"";
    return out;
}

}  // namespace orvane
