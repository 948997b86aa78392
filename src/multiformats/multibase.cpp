/*
 * Decodes multibase text by dispatching on its first character to one of the base decoders, which
 * receives the rest of the text.
 */
#include "multiformats/multibase.hpp"

#include <fmt/format.h>

#include "multiformats/base_encoding.hpp"
#include "base/go_quote.hpp"

namespace orvane {

tl::expected<std::string, std::string> decodeMultibase(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string("empty multibase text"));
    const std::string_view rest = text.substr(1);
    tl::expected<std::string, std::string> decoded;
    switch (text.front()) {
        // base58btc has only the lower-case prefix because its alphabet is case-sensitive; the
        // other bases take both prefix cases, and their decoders accept both letter cases.
        case 'z': decoded = decodeBase58btc(rest); break;
        case 'k':
        case 'K': decoded = decodeBase36(rest); break;
        case 'b':
        case 'B': decoded = decodeBase32(rest); break;
        case 'f':
        case 'F': decoded = decodeBase16(rest); break;
        default:
            return tl::unexpected(
                fmt::format("unsupported multibase prefix {}", goQuote(std::string_view(text.data(), 1))));
    }
    // Decoder errors get a "multibase: " prefix, so "zI" fails with "multibase: invalid base58
    // character at position 0".
    if (!decoded) return tl::unexpected("multibase: " + decoded.error());
    return decoded;
}

}  // namespace orvane
