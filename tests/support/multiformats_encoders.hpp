#pragma once
#include <string>
#include <string_view>

#include "multiformats/cid.hpp"
#include "multiformats/multihash.hpp"

// Encoders that only the tests need: the tool reads these forms but never writes them. The unit tests and the
// fuzz targets build inputs with them and check the readers against them.
namespace orvane::testing {

// RFC 4648 base32, lower case, no padding.
std::string encodeBase32(std::string_view bytes);
// Lower-case hexadecimal.
std::string encodeBase16(std::string_view bytes);
// The binary multihash: code and digest length as varints, then the digest.
std::string encodeMultihash(const Multihash& mh);
// Version 0 as base58btc; version 1 in base32 with the "b" prefix.
std::string cidText(const Cid& cid);

}  // namespace orvane::testing
