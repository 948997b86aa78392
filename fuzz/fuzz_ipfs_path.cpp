// The IPFS path readers: an /ipfs/ content path (whose result must read as itself), and the place of new
// content inside a published tree with its parent on both platforms; a place that is accepted stays, once
// the node has resolved it, inside the staging folder of any key name, which is one element of "/_orvane".
#include <string>

#include "base/paths.hpp"
#include "fuzz_support.hpp"
#include "ipfs_node/ipfs_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto path = parseIpfsPath(text)) {
        auto again = parseIpfsPath(*path);
        ORVANE_FUZZ_CHECK(again && *again == *path);
        (void)isIpfsContentPath(*path);
    }
    const std::string inPath = normalizeInPath(text);
    ORVANE_FUZZ_CHECK(inPath.empty() || (inPath.front() == '/' && normalizeInPath(inPath) == inPath));
    for (Platform platform : {Platform::Posix, Platform::Windows}) {
        const std::string parent = parentOfInPath(inPath, platform);
        ORVANE_FUZZ_CHECK(parent.size() < inPath.size() || inPath.empty());
    }
    const std::string root = stagingRootFolder(text);
    ORVANE_FUZZ_CHECK(root.rfind("/_orvane/", 0) == 0 && root.find('/', 9) == std::string::npos &&
                      cleanPath(root) == root);
    if (auto place = placeInTree(text)) {
        const std::string resolved = cleanPath(root + *place);
        ORVANE_FUZZ_CHECK(resolved == root || resolved.rfind(root + "/", 0) == 0);
    }
    return 0;
}
