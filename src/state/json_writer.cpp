/*
 * Writes a string as a quoted JSON literal. Bytes that need no escape are copied in runs: runStart
 * marks the start of the current run, and flush copies it just before an escape is written and
 * once more at the end.
 */
#include "state/json_writer.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace orvane {

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t runStart = 0;
    auto flush = [&](size_t upTo) { out.append(text.substr(runStart, upTo - runStart)); };
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const char* esc = nullptr;
            switch (c) {
                case '"': esc = "\\\""; break;
                case '\\': esc = "\\\\"; break;
                case '\b': esc = "\\b"; break;
                case '\f': esc = "\\f"; break;
                case '\n': esc = "\\n"; break;
                case '\r': esc = "\\r"; break;
                case '\t': esc = "\\t"; break;
                default: break;
            }
            if (esc != nullptr) {
                flush(i);
                out.append(esc);
                runStart = ++i;
            } else if (c < 0x20 || c == '&' || c == '<' || c == '>') {
                flush(i);
                out.append(fmt::format("\\u{:04x}", c));
                runStart = ++i;
            } else {
                ++i;
            }
            continue;
        }
        size_t len = 1;
        int32_t cp = decodeUtf8(text, i, len);
        if (cp < 0) {
            flush(i);
            out.append("\\ufffd");
            runStart = ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            flush(i);
            out.append(fmt::format("\\u{:04x}", cp));
            i += len;
            runStart = i;
        } else {
            i += len;
        }
    }
    // Copies the run still pending after the last escape, or the whole text when nothing was
    // escaped.
    flush(i);
    out.push_back('"');
}

}  // namespace orvane
