#pragma once
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// Decodes multibase text by its prefix character: 'z' base58btc, 'k'/'K' base36, 'b'/'B' base32 (no
// padding), 'f'/'F' base16.
tl::expected<std::string, std::string> decodeMultibase(std::string_view text);

}  // namespace orvane
