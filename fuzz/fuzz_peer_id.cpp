// The peer ID and IPNS name readers (the Id and Name fields of the node's replies). A peer ID read must
// read back the same from its CID text, and from its base58 text when that is a peer ID's base58 form
// (an identity or sha2-256 multihash; other hashes are read only as CID text).
#include <string>

#include "fuzz_support.hpp"
#include "multiformats/peer_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)decodeIpnsName(text);
    auto id = decodePeerId(text);
    if (!id) return 0;
    if (id->front() == 0x00 || id->front() == 0x12) {
        auto fromBase58 = decodePeerId(peerIdBase58(*id));
        ORVANE_FUZZ_CHECK(fromBase58 && *fromBase58 == *id);
    }
    auto fromCid = decodePeerId(peerIdCidBase36(*id));
    ORVANE_FUZZ_CHECK(fromCid && *fromCid == *id);
    return 0;
}
