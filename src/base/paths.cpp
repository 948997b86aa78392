/*
 * Builds and tidies paths purely as text, never looking at the file system. cleanPath resolves
 * ".", ".." and repeated slashes; joinPath and joinLocalPath join the non-empty parts and then
 * clean them, with the Windows branch handing the cleaning to sys::cleanWindowsPath; childPath
 * adds one name unchanged.
 */
#include "base/paths.hpp"

#include <vector>

#include "base/platform.hpp"
#include "base/sys/system.hpp"
#include "base/sys/windows_rules.hpp"

namespace orvane {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        // Moving past the separator also ends the loop after the last element, since j is then
        // path.size() and i becomes size + 1.
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // A ".." cancels the element before it unless that is itself a leading ".." that could
            // not be cancelled. A relative path keeps it, so "a/../../b" becomes "../b"; a rooted
            // path drops it, so "/../x" becomes "/x".
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!rooted) {
                out.push_back(elem);
            }
            continue;
        }
        out.push_back(elem);
    }
    std::string result = rooted ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k > 0) result.push_back('/');
        result.append(out[k]);
    }
    // A path whose elements all cancel, as "a/.." does, comes out as "."; a rooted path is never
    // empty here because it starts with "/".
    if (result.empty()) return ".";
    return result;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    bool any = false;
    for (std::string_view p : parts) {
        // Skipping empty parts keeps {"", "a"} from joining to "/a", which would be a rooted path.
        if (p.empty()) continue;
        if (any) joined.push_back('/');
        joined.append(p);
        any = true;
    }
    if (!any) return "";
    return cleanPath(joined);
}

std::string joinLocalPath(std::initializer_list<std::string_view> parts) {
    if (currentPlatform() != Platform::Windows) return joinPath(parts);
    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined.push_back('\\');
        joined.append(p);
    }
    if (joined.empty()) return "";
    return sys::cleanWindowsPath(joined);
}

std::string childPath(const std::string& folder, const std::string& name) {
    return folder + (currentPlatform() == Platform::Windows ? "\\" : "/") + name;
}

std::string userHomeDir() { return sys::homeFolder(); }

}  // namespace orvane
