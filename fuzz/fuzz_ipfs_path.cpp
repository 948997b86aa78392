// The IPFS path readers: an /ipfs/ content path (whose result must read as itself), and the place of new
// content inside a published tree with its parent on both platforms.
#include <string>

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
    return 0;
}
