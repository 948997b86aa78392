/*
 * Windows rules applied as plain string work, with no system calls: quoting arguments and joining
 * them into a command line, listing the files a program name may stand for along a PATH-like
 * value, cleaning a path lexically, converting between UTF-8 and UTF-16, and turning the read-only
 * attribute into permission bits. windowsCommandLine passes every argument after the first through
 * quoteWindowsArgument. The two text conversions go through decodeUtf8 and appendUtf8, and each
 * writes U+FFFD for input it cannot read.
 */
#include "base/sys/windows_rules.hpp"

#include "base/utf8.hpp"

namespace orvane::sys {

std::string quoteWindowsArgument(std::string_view arg) {
    // An empty argument is quoted too; written bare, it would leave no trace on the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    // Backslashes are only counted until the next character shows whether they stand before a
    // double quote.
    size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Before a quote the run is doubled and one more backslash escapes the quote: a\"b
            // becomes "a\\\"b".
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Before the closing quote every backslash is doubled, so none escapes it.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            const std::string& name = argv[0];
            // An empty name is written as "" so that the first real argument is not read as the
            // program's name.
            const bool quote = name.empty() || name.find_first_of(" \t") != std::string::npos;
            line += quote ? "\"" + name + "\"" : name;
        } else {
            line.push_back(' ');
            line += quoteWindowsArgument(argv[i]);
        }
    }
    return line;
}

std::vector<std::string> windowsProgramCandidates(const std::string& name, const std::string& pathValue) {
    // The colon counts as a separator, so "C:prog" is taken as it is and not searched for along
    // pathValue.
    const size_t lastSeparator = name.find_last_of("/\\:");
    const std::string_view last = lastSeparator == std::string::npos ? std::string_view(name)
                                                                     : std::string_view(name).substr(lastSeparator + 1);
    // Only the last element is checked, so "tools.d\prog" still gets "prog.com" and "prog.exe"
    // tried.
    const bool hasExtension = last.find('.') != std::string_view::npos;
    std::vector<std::string> candidates;
    auto add = [&](const std::string& path) {
        if (!hasExtension) {
            candidates.push_back(path + ".com");
            candidates.push_back(path + ".exe");
        }
        candidates.push_back(path);
    };
    if (name.empty()) return candidates;
    if (lastSeparator != std::string::npos) {
        add(name);
        return candidates;
    }
    size_t pos = 0;
    // The "<=" also visits the part after the last ";", even when it is empty; pos = end + 1 then
    // ends the loop. "a;b" gives "a" and then "b".
    while (pos <= pathValue.size()) {
        size_t end = pathValue.find(';', pos);
        if (end == std::string::npos) end = pathValue.size();
        std::string dir = pathValue.substr(pos, end - pos);
        pos = end + 1;
        // The quotes are removed before the empty check, so an entry of just two quotes is
        // skipped.
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;
        const char lastChar = dir.back();
        // A separator is added only when the folder lacks one: "C:\bin" and "prog" give
        // "C:\bin\prog".
        add(dir + (lastChar == '\\' || lastChar == '/' ? "" : "\\") + name);
    }
    return candidates;
}

namespace {
bool isWindowsSeparator(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string cleanWindowsPath(std::string_view path) {
    // The volume: a drive letter and colon, or the server and share of a UNC path.
    size_t volumeEnd = 0;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        volumeEnd = 2;
    } else if (path.size() >= 3 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]) &&
               !isWindowsSeparator(path[2])) {
        // For "\\srv\share\a" the scan stops at the separator after the share: the volume is
        // "\\srv\share" and rest is "\a", which is rooted.
        size_t i = 2;
        while (i < path.size() && !isWindowsSeparator(path[i])) ++i;  // the server
        if (i < path.size()) {
            ++i;
            while (i < path.size() && !isWindowsSeparator(path[i])) ++i;  // the share
        }
        volumeEnd = i;
    }
    std::string volume(path.substr(0, volumeEnd));
    for (char& c : volume) {
        if (c == '/') c = '\\';
    }
    const std::string_view rest = path.substr(volumeEnd);
    const bool rooted = !rest.empty() && isWindowsSeparator(rest.front());
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = i;
        while (j < rest.size() && !isWindowsSeparator(rest[j])) ++j;
        const std::string_view elem = rest.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // A ".." that has no element to remove is kept only in a relative path: "a/../../b"
            // gives "..\b", while "\..\b" gives "\b".
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!rooted) {
                out.push_back(elem);
            }
            continue;
        }
        out.push_back(elem);
    }
    std::string result = volume;
    if (rooted) result.push_back('\\');
    for (size_t k = 0; k < out.size(); ++k) {
        if (k > 0) result.push_back('\\');
        result.append(out[k]);
    }
    // Nothing after the volume: "" gives "." and "C:" gives "C:.".
    if (result.size() == volume.size()) result.push_back('.');
    return result;
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 1;
        const int32_t decoded = decodeUtf8(text, i, len);
        // A bad byte is consumed alone (len 1), so each one becomes its own U+FFFD.
        const char32_t cp = decoded < 0 ? 0xFFFD : static_cast<char32_t>(decoded);
        i += len;
        // Above the BMP a surrogate pair is written: U+1F600 gives 0xF600 after the subtraction,
        // so 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate followed by a low one joins into a single code point, and both units
        // are consumed.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

unsigned windowsPermissionBits(bool folder, bool readOnly) {
    if (folder) return readOnly ? 0555 : 0777;
    return readOnly ? 0444 : 0666;
}

}  // namespace orvane::sys
