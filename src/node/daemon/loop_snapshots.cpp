// Where the snapshot exchange meets the main loop: its events and its three places in the pass
// (the request duty, the HTTP snapshot inbox, the cache warm-up). The exchange's rules live in
// snapshot_service; this file hands it the loop's time, clocks, network port and shared cells.
#include <algorithm>

#include "node/daemon/main_loop.h"
#include "node/daemon/snapshot_service.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {
namespace {

using Kind = network::NetworkEvent::Kind;

// The exchange's view of the network, over the loop's network port. The best height also counts
// what an HTTP sync peer reported: a node that syncs over HTTP alone hears no height over P2P,
// and would otherwise never want the HTTP snapshot.
class LoopSnapshotNetwork final : public SnapshotNetwork {
 public:
  LoopSnapshotNetwork(LoopNetwork* network, std::uint64_t http_peer_height)
      : network_(network), http_peer_height_(http_peer_height) {}

  void send_snapshot_chunks(core::ByteSpan file, std::uint64_t height, const std::string& peer,
                            const std::optional<std::vector<std::uint32_t>>& indices) override {
    if (network_) network_->send_snapshot_chunks(file, height, peer, indices);
  }
  std::vector<std::string> request_snapshot(std::uint64_t requester_height,
                                            std::uint64_t resume_height,
                                            const std::vector<std::uint32_t>& missing) override {
    if (!network_) return {};
    return network_->request_snapshot(requester_height, resume_height, missing);
  }
  std::uint64_t best_height() override {
    return std::max(network_ ? network_->sync().best_height : 0, http_peer_height_);
  }
  void note_snapshot_installed(std::uint64_t height) override {
    if (!network_) return;
    network::SyncManager& sync = network_->sync();
    sync.applied_height = height;
    sync.best_height = std::max(sync.best_height, height);
  }

 private:
  LoopNetwork* network_;
  std::uint64_t http_peer_height_;
};

// Runs `f` with the exchange holding the loop's duty clocks, and keeps what it moved: the loop
// state owns those clocks (a forced re-sync also moves the request clock).
template <class F>
void with_exchange(MainLoopState& state, F&& f) {
  SnapshotExchange& exchange = state.snapshot_exchange;
  exchange.last_served = state.last_snapshot_served;
  exchange.last_cache_warm = state.last_cache_warm;
  exchange.last_request = state.last_snapshot_request;
  f(exchange);
  state.last_snapshot_served = exchange.last_served;
  state.last_cache_warm = exchange.last_cache_warm;
  state.last_snapshot_request = exchange.last_request;
}

}  // namespace

void MainLoop::on_snapshot_event(const network::NetworkEvent& event) {
  if (!rt().rpc) return;  // the cache every answer comes from
  // Without a network handle no peer can have sent it.
  LoopSnapshotNetwork network(net_, 0);
  SnapshotNetwork* port = net_ ? &network : nullptr;
  with_exchange(state_, [&](SnapshotExchange& exchange) {
    switch (event.kind) {
      case Kind::SnapshotRequest:
        return serve_snapshot_request(rt(), port, exchange, event.peer, event.bytes, now_);
      case Kind::SnapshotResponse: return receive_whole_snapshot(rt(), port, event.bytes);
      case Kind::SnapshotChunk:
        return receive_snapshot_chunk(rt(), port, exchange, event.peer, event.bytes, now_);
      default: return;
    }
  });
}

void MainLoop::snapshot_request_duty() {
  const std::uint64_t http_height = state_.http_sync_enabled ? cells_.http_peer_height->copy() : 0;
  LoopSnapshotNetwork network(net_, http_height);
  SnapshotNetwork* port = net_ || http_height > 0 ? &network : nullptr;
  const SnapshotWish wish{settings_.no_snapshot, state_.http_sync_enabled, state_.tip_changed_at,
                          cells_.http_snapshot_wanted.get(), cells_.http_snapshot_active.get()};
  with_exchange(state_, [&](SnapshotExchange& exchange) {
    node::snapshot_request_duty(rt(), port, exchange, wish, now_);
  });
}

void MainLoop::drain_http_snapshot_inbox() {
  LoopSnapshotNetwork network(net_, 0);
  SnapshotNetwork* port = net_ ? &network : nullptr;
  with_exchange(state_, [&](SnapshotExchange& exchange) {
    node::drain_http_snapshot_inbox(rt(), port, exchange, *cells_.http_snapshot_inbox, now_);
  });
}

void MainLoop::warm_snapshot_cache() {
  if (!rt().rpc) return;
  with_exchange(
      state_, [&](SnapshotExchange& exchange) { node::warm_snapshot_cache(rt(), exchange, now_); });
}

}  // namespace orvane::node
