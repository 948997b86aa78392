#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// The longest text the base58btc and base36 decoders take: their work grows with the square of the
// length. They read CIDs and peer IDs only, whose binary form is at most MAX_CID_BYTES (256) bytes, which
// 400 characters of either base hold; so no reply can keep the tool busy decoding.
inline constexpr size_t MAX_RADIX_TEXT_LENGTH = 400;

// base58btc (Bitcoin alphabet): each leading zero byte is one leading '1'. Decoding refuses a text longer
// than MAX_RADIX_TEXT_LENGTH.
std::string encodeBase58btc(std::string_view bytes);
tl::expected<std::string, std::string> decodeBase58btc(std::string_view text);

// base36, lower-case digits then letters; each leading zero byte is one leading '0'. Decoding takes both cases
// and refuses a text longer than MAX_RADIX_TEXT_LENGTH.
std::string encodeBase36(std::string_view bytes);
tl::expected<std::string, std::string> decodeBase36(std::string_view text);

// RFC 4648 base32 without padding, in either case.
tl::expected<std::string, std::string> decodeBase32(std::string_view text);

// Hexadecimal, in either case.
tl::expected<std::string, std::string> decodeBase16(std::string_view text);

}  // namespace orvane
