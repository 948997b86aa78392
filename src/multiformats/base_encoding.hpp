#pragma once
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// base58btc (Bitcoin alphabet): each leading zero byte is one leading '1'.
std::string encodeBase58btc(std::string_view bytes);
tl::expected<std::string, std::string> decodeBase58btc(std::string_view text);

// base36, lower-case digits then letters; each leading zero byte is one leading '0'. Decoding takes both cases.
std::string encodeBase36(std::string_view bytes);
tl::expected<std::string, std::string> decodeBase36(std::string_view text);

// RFC 4648 base32, lower case, no padding. Decoding takes both cases, no padding.
std::string encodeBase32(std::string_view bytes);
tl::expected<std::string, std::string> decodeBase32(std::string_view text);

// Lower-case hexadecimal. Decoding takes both cases.
std::string encodeBase16(std::string_view bytes);
tl::expected<std::string, std::string> decodeBase16(std::string_view text);

}  // namespace orvane
