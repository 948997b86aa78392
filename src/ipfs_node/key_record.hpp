#pragma once
#include <string>

namespace orvane {

// One naming key of the IPFS node.
struct KeyRecord {
    std::string name;    // as the node gives it
    std::string peerId;  // the peer ID's multihash bytes
};

// The peer ID as base58btc text.
std::string keyIdText(const KeyRecord& key);
// "/ipns/" followed by the CIDv1 (libp2p-key) of the peer ID in base36.
std::string keyPathText(const KeyRecord& key);

}  // namespace orvane
