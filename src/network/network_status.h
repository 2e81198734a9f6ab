// What the node tells its clients of the network: sync progress and the peers it knows. A header
// of its own so that the RPC side, which shows it, does not parse the peer-to-peer layer's I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::network {

struct NetworkStatus {
  std::uint32_t sync_state = 0;  // 0 idle, 1 and 2 syncing, 3 complete
  std::uint64_t cursor = 0;
  std::uint64_t target = 0;
  std::vector<std::string> known_peers;
  // Connected peers that known_peers does not name, by connection key: those that dialed in and
  // advertised no address this node could dial back.
  std::vector<std::string> inbound_peers;
  std::uint64_t connected_peer_count = 0;
  std::uint64_t known_peer_count = 0;  // bootnodes plus connected peers
  std::uint64_t local_height = 0;
  std::uint64_t best_remote_height = 0;
  double progress = 100.0;
};

}  // namespace orvane::network
