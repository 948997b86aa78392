/*
 * Reads multihashes from raw bytes: a varint hash code and a varint digest length, followed by the
 * digest. readMultihash reports how many bytes one multihash takes, and parseMultihash also
 * demands that nothing follows it.
 */
#include "multiformats/multihash.hpp"

#include <fmt/format.h>

#include "multiformats/varint.hpp"

namespace orvane {

tl::expected<MultihashRead, std::string> readMultihash(std::string_view bytes) {
    if (bytes.size() < 2) return tl::unexpected(std::string("multihash too short"));
    auto code = readUvarint(bytes);
    if (!code) return tl::unexpected("multihash code: " + code.error());
    auto length = readUvarint(bytes.substr(code->length));
    if (!length) return tl::unexpected("multihash length: " + length.error());
    const size_t start = code->length + length->length;
    // Comparing the declared length with the bytes left, rather than adding it to start, keeps a
    // huge length from wrapping around.
    if (length->value > bytes.size() - start) {
        return tl::unexpected(
            fmt::format("multihash length {} exceeds the {} bytes left", length->value, bytes.size() - start));
    }
    // Example: 12 20 followed by 32 bytes reads code 0x12 and length 32 with start 2, and consumes
    // 34 bytes.
    if (code->value == MULTIHASH_SHA2_256 && length->value != 32) {
        return tl::unexpected(fmt::format("sha2-256 multihash with a digest of {} bytes", length->value));
    }
    const auto digestLength = static_cast<size_t>(length->value);
    return MultihashRead{Multihash{code->value, std::string(bytes.substr(start, digestLength))}, start + digestLength};
}

tl::expected<Multihash, std::string> parseMultihash(std::string_view bytes) {
    auto read = readMultihash(bytes);
    if (!read) return tl::unexpected(read.error());
    // Any leftover bytes make the whole string invalid; their count is reported.
    if (read->length != bytes.size()) {
        return tl::unexpected(fmt::format("multihash followed by {} unexpected bytes", bytes.size() - read->length));
    }
    return std::move(read->multihash);
}

}  // namespace orvane
