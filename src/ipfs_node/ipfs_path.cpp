/*
 * Checks and shapes the texts that publishing uses: IPFS content paths, places inside a published
 * tree, and a key's staging folder and parent folders in the node's mutable file system. Every
 * function works on the text alone and sends nothing to the node.
 */
#include "ipfs_node/ipfs_path.hpp"

#include <fmt/format.h>

#include <vector>

#include "multiformats/cid.hpp"
#include "base/go_quote.hpp"
#include "base/paths.hpp"

namespace orvane {

tl::expected<std::string, std::string> parseIpfsPath(std::string_view text) {
    auto fail = [&](const std::string& reason) {
        return tl::unexpected(fmt::format("invalid path {}: {}", goQuote(text), reason));
    };
    if (text.empty() || text.front() != '/') return fail("path does not begin with /");
    const std::string cleaned = cleanPath(text);
    std::vector<std::string> elems;
    // Splitting starts after the leading "/": "/ipfs/<cid>/a" gives the elements "ipfs", "<cid>"
    // and "a".
    size_t pos = 1;
    while (pos < cleaned.size()) {
        size_t next = cleaned.find('/', pos);
        if (next == std::string::npos) next = cleaned.size();
        elems.push_back(cleaned.substr(pos, next - pos));
        pos = next + 1;
    }
    if (elems.size() < 2 || elems[1].empty()) return fail("path does not have enough components");
    // Only the ipfs namespace has its second element checked as a CID; ipns and ipld names are
    // accepted as text.
    if (elems[0] == "ipfs") {
        auto cid = parseCid(elems[1]);
        if (!cid) return fail(cid.error());
    } else if (elems[0] != "ipns" && elems[0] != "ipld") {
        return fail(fmt::format("unknown namespace {}", goQuote(elems[0])));
    }
    std::string out;
    for (const auto& e : elems) out += "/" + e;
    if (text.back() == '/') out += "/";
    return out;
}

bool isIpfsContentPath(std::string_view path) { return path.substr(0, 6) == "/ipfs/"; }

std::string normalizeInPath(std::string_view inPath) {
    while (!inPath.empty() && inPath.back() == '/') inPath.remove_suffix(1);
    if (inPath.empty() || inPath.front() == '/') return std::string(inPath);
    return "/" + std::string(inPath);
}

tl::expected<std::string, std::string> placeInTree(std::string_view inPath) {
    std::string place = normalizeInPath(inPath);
    // An empty place skips the loop, since start 1 is already past its end, and stands for the
    // tree's root.
    for (size_t start = 1; start <= place.size();) {
        size_t end = place.find('/', start);
        if (end == std::string::npos) end = place.size();
        const std::string_view element = std::string_view(place).substr(start, end - start);
        if (element == "." || element == "..") {
            return tl::unexpected(
                fmt::format(R"(invalid place {}: the elements "." and ".." are not allowed)", goQuote(inPath)));
        }
        start = end + 1;
    }
    return place;
}

std::string stagingFolderName(std::string_view keyName) {
    // A lone "%", or one followed by "2E", cannot come out of the escaping below, where every "%"
    // of a key becomes "%25". So these three names match no other key's folder.
    if (keyName.empty()) return "%";
    if (keyName == ".") return "%2E";
    if (keyName == "..") return "%2E%2E";
    std::string name;
    name.reserve(keyName.size());
    for (const char c : keyName) {
        switch (c) {
            case '%': name += "%25"; break;
            case '/': name += "%2F"; break;
            case '\\': name += "%5C"; break;
            default: name += c;
        }
    }
    return name;
}

std::string stagingRootFolder(const std::string& keyName) { return "/_orvane/" + stagingFolderName(keyName); }

std::string parentOfInPath(const std::string& fullInPath, Platform platform) {
    auto isSep = [&](char c) { return c == '/' || (platform == Platform::Windows && c == '\\'); };
    size_t end = fullInPath.size();
    while (end > 0 && isSep(fullInPath[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !isSep(fullInPath[start - 1])) --start;
    size_t lastLen = end - start;
    // Example: "/_orvane/k/docs/x" has size 17 and last element "x", so n = 17 - 1 - 1 = 15 and
    // the parent is "/_orvane/k/docs". "/x" gives n = 0 and so "".
    if (end == 0) lastLen = 1;  // a text of separators only has the base name "/"
    const long n = static_cast<long>(fullInPath.size()) - static_cast<long>(lastLen) - 1;
    if (n <= 0) return "";
    return fullInPath.substr(0, static_cast<size_t>(n));
}

}  // namespace orvane
