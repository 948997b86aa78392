/*
 * Turns a node key's peer ID bytes into the two texts that the commands print.
 */
#include "ipfs_node/key_record.hpp"

#include "multiformats/peer_id.hpp"

namespace orvane {

std::string keyIdText(const KeyRecord& key) { return peerIdBase58(key.peerId); }

std::string keyPathText(const KeyRecord& key) { return "/ipns/" + peerIdCidBase36(key.peerId); }

}  // namespace orvane
