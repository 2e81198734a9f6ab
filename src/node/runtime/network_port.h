// What the runtime asks of the network: publishing to peers and the network's status. The daemon
// installs a NetworkHandleAdapter (network_handle_adapter.h) once the peer-to-peer layer runs;
// tests install a recording fake. The port names no part of the network's I/O, so the runtime's
// headers stay clear of it.
#pragma once

#include <cstdint>
#include <string>

#include "core/records/block.h"
#include "core/records/transaction.h"
#include "network/network_status.h"

namespace orvane::node {

class NetworkPort {
 public:
  virtual ~NetworkPort() = default;
  // Gossip on "orvane-txs".
  virtual void publish_transaction(const core::Transaction& tx) = 0;
  // The same message to one connected peer alone.
  virtual void send_transaction(const std::string& peer, const core::Transaction& tx) = 0;
  // Gossip on "orvane-blocks"; the network's local height follows the block.
  virtual void publish_block(const core::Block& block) = 0;
  virtual void publish_height(std::uint64_t height) = 0;
  virtual network::NetworkStatus status() const = 0;
};

}  // namespace orvane::node
