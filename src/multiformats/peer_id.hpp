#pragma once
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// A peer ID from its text: base58btc of its multihash (beginning "Qm" or "1"), or CID text whose codec is
// libp2p-key. Gives the multihash bytes, or "failed to parse peer ID: <reason>".
tl::expected<std::string, std::string> decodePeerId(std::string_view text);

// An IPNS name: a peer ID, optionally after "/ipns/".
tl::expected<std::string, std::string> decodeIpnsName(std::string_view text);

// The peer ID as base58btc text.
std::string peerIdBase58(std::string_view peerId);
// The CIDv1 (libp2p-key) of the peer ID in base36, "k...".
std::string peerIdCidBase36(std::string_view peerId);

}  // namespace orvane
