// The multiaddr parser (the node's address in IPFS_API or its api file), with the dial target and the
// endpoints of both node clients. A parsed address's canonical text must parse to the same address.
#include <string>

#include "fuzz_support.hpp"
#include "ipfs_node/node_clients.hpp"
#include "multiaddr/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (Platform platform : {Platform::Posix, Platform::Windows}) {
        if (auto endpoint = rpcEndpointFor(text, platform)) {
            (void)nodeCommandUrl(*endpoint, "key/list", "");
        }
        (void)nodeCommandUrl(contentEndpointFor(text, platform), "add", "");
    }
    auto addr = parseMultiaddr(text);
    if (!addr) return 0;
    const std::string canonical = multiaddrText(*addr);
    auto again = parseMultiaddr(canonical);
    ORVANE_FUZZ_CHECK(again && multiaddrText(*again) == canonical);
    (void)multiaddrAsksForTls(*addr);
    for (Platform platform : {Platform::Posix, Platform::Windows}) {
        if (auto target = multiaddrDialTarget(*addr, platform); target && target->unixSocket) {
            (void)unixSocketPathForPlatform(target->address, platform);
        }
    }
    return 0;
}
