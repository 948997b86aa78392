#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

inline constexpr uint64_t MULTIHASH_IDENTITY = 0x00;
inline constexpr uint64_t MULTIHASH_SHA2_256 = 0x12;

struct Multihash {
    uint64_t code = 0;
    std::string digest;
};

struct MultihashRead {
    Multihash multihash;
    size_t length;  // bytes consumed
};
// Reads one multihash from the front of bytes.
tl::expected<MultihashRead, std::string> readMultihash(std::string_view bytes);
// A whole byte string that must be exactly one multihash.
tl::expected<Multihash, std::string> parseMultihash(std::string_view bytes);

}  // namespace orvane
