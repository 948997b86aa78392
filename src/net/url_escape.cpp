#include "net/url_escape.hpp"

#include <algorithm>

namespace orvane {

namespace {

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percentEncode(std::string_view s, bool spaceAsPlus) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (isUnreserved(c)) {
            out.push_back(c);
        } else if (c == ' ' && spaceAsPlus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[u >> 4]);
            out.push_back(HEX[u & 15]);
        }
    }
    return out;
}

}  // namespace

std::string escapePathSegment(std::string_view s) { return percentEncode(s, false); }

std::string escapeQueryComponent(std::string_view s) { return percentEncode(s, true); }

std::string redactedUrl(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto hostStart = scheme + 3;
    auto pathStart = url.find_first_of("/?#", hostStart);
    auto at = url.rfind('@', pathStart == std::string::npos ? url.size() : pathStart);
    if (at == std::string::npos || at < hostStart) return url;
    auto colon = url.find(':', hostStart);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

std::string redactUrlCredentials(std::string_view text) {
    constexpr std::string_view SEPARATOR = "://";
    std::string out;
    out.reserve(text.size());
    size_t done = 0;  // text before this is in out
    for (size_t sep = text.find(SEPARATOR); sep != std::string_view::npos; sep = text.find(SEPARATOR, done)) {
        const size_t start = sep + SEPARATOR.size();
        const size_t end = std::min(text.find_first_of("/?# ", start), text.size());
        const std::string_view authority = text.substr(start, end - start);
        const size_t at = authority.rfind('@');
        const size_t colon = authority.find(':');
        if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
            out.append(text.substr(done, end - done));
            done = end;
            continue;
        }
        out.append(text.substr(done, start + colon + 1 - done));
        out.append("xxxxx");
        done = start + at;  // the "@" and the host follow
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace orvane
