// The header-block codec: the input is either an uncompressed header block, or a sequence of compressed
// blocks inflated by one connection's context. A block read successfully must encode to a block that
// reads back the same, directly and through the compressor.
#include <string>

#include "fuzz_support.hpp"
#include "spdy/header_codec.hpp"

namespace {

using namespace orvane::spdy;

HeaderList lowered(HeaderList headers) {
    for (auto& [name, value] : headers) {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return headers;
}

void checkRoundTrip(const HeaderList& headers) {
    auto again = decodeHeaderBlock(encodeHeaderBlock(headers));
    ORVANE_FUZZ_CHECK(again && *again == lowered(headers));
    HeaderCompressor compressor;
    HeaderDecompressor decompressor;
    auto compressed = compressor.compress(headers);
    if (!compressed) return;
    auto inflated = decompressor.decompress(*compressed);
    ORVANE_FUZZ_CHECK(inflated && *inflated == lowered(headers));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        auto headers = decodeHeaderBlock(in.ConsumeRemainingBytesAsString());
        if (headers) checkRoundTrip(*headers);
        return 0;
    }
    HeaderDecompressor decompressor;
    while (in.remaining_bytes() > 0) {
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, 8192);
        auto headers = decompressor.decompress(in.ConsumeBytesAsString(length));
        if (!headers) return 0;
        checkRoundTrip(*headers);
        (void)findHeader(*headers, "host");
    }
    return 0;
}
