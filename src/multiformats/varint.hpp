#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// Unsigned LEB128 varint as the multiformats use it (at most 9 bytes, minimal encoding).
void appendUvarint(std::string& out, uint64_t value);

struct UvarintRead {
    uint64_t value;
    size_t length;  // bytes consumed
};
tl::expected<UvarintRead, std::string> readUvarint(std::string_view bytes);

}  // namespace orvane
