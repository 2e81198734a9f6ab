// What the runtime asks of the network: publishing to peers and the network's status. The daemon
// installs a NetworkHandleAdapter once the peer-to-peer layer runs; tests install a recording fake.
#pragma once

#include <cstdint>
#include <string>

#include "core/records/block.h"
#include "core/records/transaction.h"
#include "network/network_handle.h"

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

// The port over the node's NetworkHandle, which the main loop also drives directly (sync
// requests, snapshots, redials) through `handle`.
class NetworkHandleAdapter final : public NetworkPort {
 public:
  explicit NetworkHandleAdapter(network::NetworkHandle handle) : handle(std::move(handle)) {}

  void publish_transaction(const core::Transaction& tx) override { handle.publish_transaction(tx); }
  void send_transaction(const std::string& peer, const core::Transaction& tx) override {
    handle.send_transaction(peer, tx);
  }
  void publish_block(const core::Block& block) override { handle.publish_block(block); }
  void publish_height(std::uint64_t height) override { handle.publish_height(height); }
  network::NetworkStatus status() const override { return handle.status(); }

  network::NetworkHandle handle;
};

}  // namespace orvane::node
