#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

inline constexpr uint64_t CODEC_RAW = 0x55;
inline constexpr uint64_t CODEC_DAG_PB = 0x70;
inline constexpr uint64_t CODEC_LIBP2P_KEY = 0x72;

// The longest binary CID the tool reads. Real CIDs stay far below it (a node refuses digests longer
// than 128 bytes); the bound keeps every text form of a CID short enough for the base decoders.
inline constexpr size_t MAX_CID_BYTES = 256;

// A content identifier: version 0 (base58 sha2-256 multihash, codec dag-pb) or version 1.
struct Cid {
    uint64_t version = 1;
    uint64_t codec = 0;
    std::string multihash;  // the whole multihash bytes
};

// Parses CID text: version 0 as 46 base58 characters beginning "Qm", version 1 as multibase text.
tl::expected<Cid, std::string> parseCid(std::string_view text);
// Reads a CID from its binary form; refuses one longer than MAX_CID_BYTES.
tl::expected<Cid, std::string> castCid(std::string_view bytes);

std::string cidBytes(const Cid& cid);
// Version 1 in base36 with the "k" prefix.
std::string cidTextBase36(const Cid& cid);

}  // namespace orvane
