/*
 * Decodes peer IDs to their multihash bytes, whether given as base58 multihash text or as a CID of
 * codec libp2p-key. It also encodes such bytes in both text forms.
 */
#include "multiformats/peer_id.hpp"

#include <fmt/format.h>

#include "multiformats/base_encoding.hpp"
#include "multiformats/cid.hpp"
#include "multiformats/multihash.hpp"

namespace orvane {

namespace {

tl::expected<std::string, std::string> decodeReason(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string("empty peer ID"));
    // A leading '1' is a leading zero byte in base58, which is how a multihash with the identity
    // code 0x00 begins; "Qm" is the usual sha2-256 form.
    if (text.substr(0, 2) == "Qm" || text.front() == '1') {
        auto bytes = decodeBase58btc(text);
        if (!bytes) return tl::unexpected(bytes.error());
        auto mh = parseMultihash(*bytes);
        if (!mh) return tl::unexpected(mh.error());
        // Its CID form (version and codec before the multihash) must be a CID the tool reads.
        if (bytes->size() > MAX_CID_BYTES - 2) {
            return tl::unexpected(fmt::format("peer ID of {} bytes is too long", bytes->size()));
        }
        return std::move(*bytes);
    }
    auto cid = parseCid(text);
    if (!cid) return tl::unexpected(cid.error());
    if (cid->codec != CODEC_LIBP2P_KEY) {
        return tl::unexpected(fmt::format("can't convert CID of codec 0x{:x} to a peer ID", cid->codec));
    }
    return cid->multihash;
}

}  // namespace

tl::expected<std::string, std::string> decodePeerId(std::string_view text) {
    auto id = decodeReason(text);
    if (!id) return tl::unexpected("failed to parse peer ID: " + id.error());
    return id;
}

tl::expected<std::string, std::string> decodeIpnsName(std::string_view text) {
    // Only a single "/ipns/" prefix is removed; any other text goes to decodePeerId whole.
    if (text.substr(0, 6) == "/ipns/") text.remove_prefix(6);
    return decodePeerId(text);
}

std::string peerIdBase58(std::string_view peerId) { return encodeBase58btc(peerId); }

std::string peerIdCidBase36(std::string_view peerId) {
    // The text is "k" plus the base36 of the bytes 01 72 followed by the multihash.
    return cidTextBase36(Cid{1, CODEC_LIBP2P_KEY, std::string(peerId)});
}

}  // namespace orvane
