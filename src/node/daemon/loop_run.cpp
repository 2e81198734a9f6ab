// run_main_loop: the real clock and network ports, and passes forever, 5 s apart, with what
// arrives between them handled as it comes.

#include <algorithm>

#include "core/base/clock.h"
#include "network/drain.h"
#include "network/wake_signal.h"
#include "rpc/rpc_state.h"
#include "node/daemon/detail/loop_runtime_port.h"
#include "node/daemon/main_loop.h"
#include "node/runtime/network_handle_adapter.h"

namespace orvane::node {
namespace {

class SystemLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_now() override { return core::system_unix_seconds(); }
};

class HandleLoopNetwork final : public LoopNetwork {
 public:
  explicit HandleLoopNetwork(network::NetworkHandle& handle) : handle_(handle) {}

  std::optional<network::NetworkEvent> next_event() override {
    if (!handle_.p2p) return std::nullopt;
    return network::drain_network_events(*handle_.p2p);
  }
  network::SyncManager& sync() override { return handle_.sync; }
  network::NetworkStatus status() override { return handle_.status(); }
  void redial_bootnodes() override { handle_.redial_bootnodes(); }
  void request_blocks(const network::BlockSyncRequest& request) override {
    handle_.request_blocks(request);
  }
  void publish_block(const core::Block& block) override { handle_.publish_block(block); }
  void publish_height(std::uint64_t height) override { handle_.publish_height(height); }
  void note_local_height(std::uint64_t height) override { handle_.note_local_height(height); }
  void publish_poz_results(core::ByteSpan bytes) override { handle_.publish_poz_results(bytes); }
  void send_block_sync_response(const std::string& peer,
                                const network::BlockSyncResponse& response) override {
    handle_.send_block_sync_response(peer, response);
  }
  std::vector<std::string> request_snapshot(
      std::uint64_t requester_height, std::uint64_t resume_height,
      const std::vector<std::uint32_t>& missing_chunks) override {
    handle_.request_snapshot(requester_height, resume_height, missing_chunks);
    return connected_peers(handle_);
  }
  void send_snapshot_chunks(core::ByteSpan snapshot, std::uint64_t snapshot_height,
                            const std::string& peer,
                            const std::optional<std::vector<std::uint32_t>>& indices) override {
    handle_.send_snapshot_chunks(snapshot, snapshot_height, peer, indices);
  }
  void report_misbehaviour(const std::string& peer, network::Misbehaviour what) override {
    handle_.report_misbehaviour(peer, what);
  }
  void report_delivery(const std::string& peer, network::Delivery what) override {
    handle_.report_delivery(peer, what);
  }
  network::NetworkHandle& handle() { return handle_; }

 private:
  network::NetworkHandle& handle_;
};

}  // namespace

boost::asio::awaitable<void> run_main_loop(LoopInputs inputs) {
  SystemLoopClock clock;
  const std::unique_ptr<LoopRuntime> ops = detail::make_runtime_port(inputs.runtime);
  // The runtime publishes through the same handle the loop drives; without one (--no-p2p, or a
  // listener that could not bind) the loop skips every network step.
  std::optional<HandleLoopNetwork> network;
  if (auto* adapter = dynamic_cast<NetworkHandleAdapter*>(inputs.runtime.network.get())) {
    network.emplace(adapter->handle);
  }
  const std::shared_ptr<network::WakeSignal> wake = inputs.http_cells.wake;
  if (network && network->handle().p2p) {
    network->handle().p2p->channels.events.set_waker([wake] { wake->raise(); });
  }
  // From here on a submission waits for the mempool's verdict, which this loop gives as soon as
  // the push wakes it. A node that neither has peers nor produces blocks could only hold a
  // transaction forever, so it refuses one at once.
  if (inputs.runtime.rpc) {
    const bool relays = (network && network->handle().p2p) || inputs.config.mine;
    inputs.runtime.rpc->pending_transactions->connect_main_loop(relays, [wake] { wake->raise(); });
  }
  MainLoop loop(*ops, network ? &*network : nullptr, clock, LoopSettings::from(inputs.config),
                std::move(inputs.http_sync_peers), std::move(inputs.http_cells));
  for (;;) {
    loop.run_pass();
    // The duties keep their 5-s cadence; what arrives meanwhile (a sync request or answer, a
    // block, the HTTP client's batch) is handled as it comes instead of waiting for the pass.
    const auto next_pass = clock.now() + kPassSleep;
    while (clock.now() < next_pass) {
      co_await wake->wait_until(std::min(next_pass, loop.next_wake().value_or(next_pass)));
      loop.handle_arrivals();
    }
  }
}

}  // namespace orvane::node
