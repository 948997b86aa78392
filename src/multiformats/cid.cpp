/*
 * Reads CIDs from text and bytes and writes them back. Text goes through decodeMultibase, or
 * base58 for the "Qm" form, and then through castCid, which tells version 0 from version 1 and
 * checks that the rest is exactly one multihash. cidBytes and cidTextBase36 rebuild the binary and
 * base36 forms from the stored version, codec and multihash bytes.
 */
#include "multiformats/cid.hpp"

#include <fmt/format.h>

#include "multiformats/base_encoding.hpp"
#include "multiformats/multibase.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/varint.hpp"

namespace orvane {

tl::expected<Cid, std::string> castCid(std::string_view bytes) {
    if (bytes.size() > MAX_CID_BYTES) {
        return tl::unexpected(fmt::format("cid of {} bytes is longer than {} bytes", bytes.size(), MAX_CID_BYTES));
    }
    // A bare 34-byte sha2-256 multihash (code 0x12, length 32) is the version-0 binary form, which
    // carries no version or codec bytes.
    if (bytes.size() == 34 && static_cast<uint8_t>(bytes[0]) == MULTIHASH_SHA2_256 && bytes[1] == 32) {
        return Cid{0, CODEC_DAG_PB, std::string(bytes)};
    }
    auto version = readUvarint(bytes);
    if (!version) return tl::unexpected("invalid cid version: " + version.error());
    // Version 0 is reached only through the branch above, so a varint version of 0 is refused
    // here.
    if (version->value != 1) {
        return tl::unexpected(fmt::format("invalid cid version number {}", version->value));
    }
    bytes.remove_prefix(version->length);
    auto codec = readUvarint(bytes);
    if (!codec) return tl::unexpected("invalid cid codec: " + codec.error());
    bytes.remove_prefix(codec->length);
    auto mh = parseMultihash(bytes);
    if (!mh) return tl::unexpected("invalid cid multihash: " + mh.error());
    // The stored multihash is everything after the codec, which parseMultihash has just confirmed
    // is exactly one multihash.
    return Cid{1, codec->value, std::string(bytes)};
}

tl::expected<Cid, std::string> parseCid(std::string_view text) {
    if (text.size() < 2) return tl::unexpected(std::string("cid too short"));
    // Only this exact shape is read as version 0; any other text must carry a multibase prefix.
    if (text.size() == 46 && text.substr(0, 2) == "Qm") {
        auto bytes = decodeBase58btc(text);
        if (!bytes) return tl::unexpected("invalid cid: " + bytes.error());
        auto mh = parseMultihash(*bytes);
        if (!mh) return tl::unexpected("invalid cid: " + mh.error());
        if (mh->code != MULTIHASH_SHA2_256) return tl::unexpected(std::string("invalid cid: not a sha2-256 hash"));
        return Cid{0, CODEC_DAG_PB, std::move(*bytes)};
    }
    auto bytes = decodeMultibase(text);
    if (!bytes) return tl::unexpected("invalid cid: " + bytes.error());
    auto cid = castCid(*bytes);
    if (cid && cid->version == 0) {
        // The binary version-0 form is only valid as base58 text.
        return tl::unexpected(std::string("invalid cid: version 0 cid in multibase text"));
    }
    return cid;
}

std::string cidBytes(const Cid& cid) {
    if (cid.version == 0) return cid.multihash;
    std::string out;
    appendUvarint(out, cid.version);
    appendUvarint(out, cid.codec);
    out += cid.multihash;
    return out;
}

std::string cidTextBase36(const Cid& cid) {
    // A version-0 CID is written as version 1 with its stored dag-pb codec, behind the multibase
    // prefix 'k' for base36.
    Cid v1 = cid;
    v1.version = 1;
    return "k" + encodeBase36(cidBytes(v1));
}

}  // namespace orvane
