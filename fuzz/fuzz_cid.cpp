// The CID readers: CID text (as in an /ipfs/ path), and the binary form. A CID read from either must
// give back the same bytes, and its texts must read as the same CID.
#include <string>

#include "fuzz_support.hpp"
#include "multiformats/cid.hpp"
#include "support/multiformats_encoders.hpp"

namespace {

void checkTexts(const orvane::Cid& cid) {
    using namespace orvane;
    using orvane::testing::cidText;
    auto fromText = parseCid(cidText(cid));
    ORVANE_FUZZ_CHECK(fromText && cidBytes(*fromText) == cidBytes(cid));
    auto fromBase36 = parseCid(cidTextBase36(cid));
    ORVANE_FUZZ_CHECK(fromBase36 && fromBase36->codec == cid.codec && fromBase36->multihash == cid.multihash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    FuzzedDataProvider in(data, size);
    const bool binary = in.ConsumeBool();
    const std::string input = in.ConsumeRemainingBytesAsString();
    if (binary) {
        auto cid = castCid(input);
        if (!cid) return 0;
        ORVANE_FUZZ_CHECK(cidBytes(*cid) == input);
        checkTexts(*cid);
        return 0;
    }
    auto cid = parseCid(input);
    if (!cid) return 0;
    checkTexts(*cid);
    return 0;
}
