// The network port over the node's real network, kept apart from network_port.h so that only the
// daemon's start-up and main loop, which build and drive it, parse the peer-to-peer layer.
#pragma once

#include <string>
#include <utility>

#include "network/network_handle.h"
#include "node/runtime/network_port.h"

namespace orvane::node {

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
