// The peer ID and IPNS name readers (the Id and Name fields of the node's replies). A peer ID read must
// read back the same from both of the texts the tool prints for it.
#include <string>

#include "fuzz_support.hpp"
#include "multiformats/peer_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)decodeIpnsName(text);
    auto id = decodePeerId(text);
    if (!id) return 0;
    auto fromBase58 = decodePeerId(peerIdBase58(*id));
    ORVANE_FUZZ_CHECK(fromBase58 && *fromBase58 == *id);
    auto fromCid = decodePeerId(peerIdCidBase36(*id));
    ORVANE_FUZZ_CHECK(fromCid && *fromCid == *id);
    return 0;
}
