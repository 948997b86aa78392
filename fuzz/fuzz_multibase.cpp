// The multibase decoder and the base encodings under it. Decoding text and encoding the bytes again must
// give the text back (in lower case for the bases that take both cases), and decoding must undo encoding.
#include <string>

#include "fuzz_support.hpp"
#include "multiformats/base_encoding.hpp"
#include "multiformats/multibase.hpp"
#include "support/multiformats_encoders.hpp"

namespace {

std::string lowerAscii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    using namespace orvane::testing;
    const std::string input(reinterpret_cast<const char*>(data), size);
    auto decoded = decodeMultibase(input);
    if (decoded) {
        const std::string rest = input.substr(1);
        std::string again;
        switch (input.front()) {
            case 'z': again = encodeBase58btc(*decoded); break;
            case 'k':
            case 'K': again = encodeBase36(*decoded); break;
            case 'b':
            case 'B': again = encodeBase32(*decoded); break;
            default: again = encodeBase16(*decoded); break;
        }
        ORVANE_FUZZ_CHECK(again == (input.front() == 'z' ? rest : lowerAscii(rest)));
    }
    if (input.size() <= MAX_RADIX_TEXT_LENGTH * 5 / 8) {
        auto b58 = decodeBase58btc(encodeBase58btc(input));
        auto b36 = decodeBase36(encodeBase36(input));
        ORVANE_FUZZ_CHECK(input.empty() || (b58 && *b58 == input && b36 && *b36 == input));
    }
    auto b32 = decodeBase32(encodeBase32(input));
    auto b16 = decodeBase16(encodeBase16(input));
    ORVANE_FUZZ_CHECK(b32 && *b32 == input && b16 && *b16 == input);
    return 0;
}
