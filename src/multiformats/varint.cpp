/*
 * Writes and reads unsigned LEB128 varints: seven bits per byte, low group first, the high bit set
 * on every byte but the last; 300 becomes 0xAC 0x02.
 */
#include "multiformats/varint.hpp"

namespace orvane {

void appendUvarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

tl::expected<UvarintRead, std::string> readUvarint(std::string_view bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Nine bytes carry 63 bits, so a tenth byte is refused before it is read.
        if (i >= 9) return tl::unexpected(std::string("varints larger than uint63 not supported"));
        const auto b = static_cast<uint8_t>(bytes[i]);
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            // A last byte of zero after others adds nothing, as in 0x80 0x00 for 0, so it is
            // refused.
            if (b == 0 && i > 0) return tl::unexpected(std::string("varint not minimally encoded"));
            return UvarintRead{value, i + 1};
        }
    }
    return tl::unexpected(std::string("varint truncated"));
}

}  // namespace orvane
