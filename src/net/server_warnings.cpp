#include "net/server_warnings.hpp"

#include <fmt/format.h>

#include "base/line_text.hpp"
#include "base/strings.hpp"
#include "base/terminal_lines.hpp"

namespace orvane {

namespace {

// A quoted string at the start of s (backslash escapes taken), and what follows it.
bool takeQuoted(std::string_view& s, std::string& out) {
    if (s.empty() || s.front() != '"') return false;
    out.clear();
    for (size_t i = 1; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out.push_back(s[++i]);
        } else if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return true;
        } else {
            out.push_back(s[i]);
        }
    }
    return false;
}

}  // namespace

std::vector<ServerWarning> parseWarningHeader(std::string_view s) {
    std::vector<ServerWarning> out;
    for (;;) {
        s = trimmed(s, " \t");
        if (s.empty()) return out;
        ServerWarning w;
        // warn-code: three digits
        if (s.size() < 4 || !std::isdigit(static_cast<unsigned char>(s[0])) ||
            !std::isdigit(static_cast<unsigned char>(s[1])) || !std::isdigit(static_cast<unsigned char>(s[2])) ||
            s[3] != ' ')
            return out;
        w.code = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
        s.remove_prefix(4);
        // warn-agent: up to the next blank
        const size_t blank = s.find(' ');
        if (blank == 0 || blank == std::string_view::npos) return out;
        w.agent = std::string(s.substr(0, blank));
        s.remove_prefix(blank + 1);
        if (!takeQuoted(s, w.text)) return out;
        // an optional warn-date
        std::string date;
        std::string_view rest = trimmed(s, " \t");
        if (!rest.empty() && rest.front() == '"') {
            if (!takeQuoted(rest, date)) return out;
            s = rest;
        }
        out.push_back(std::move(w));
        s = trimmed(s, " \t");
        if (s.empty()) return out;
        if (s.front() != ',') return out;
        s.remove_prefix(1);
    }
}

void WarningPrinter::showHeader(std::string_view value) {
    for (const ServerWarning& w : parseWarningHeader(value)) {
        if (w.code != 299 || w.text.empty()) continue;
        {
            std::lock_guard lock(mutex_);
            if (!shown_.insert(w.text).second) continue;
        }
        out_("Warning: " + escapeControlCharacters(w.text));
    }
}

WarningPrinter& serverWarnings() {
    static WarningPrinter printer([](const std::string& line) { writeLineToStderr(line); });
    return printer;
}

}  // namespace orvane
