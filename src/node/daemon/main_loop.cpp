// The pass of the main loop and the duties that belong to no other concern: network upkeep, the
// RPC queues, the timed announcements.
#include "node/daemon/main_loop.h"

#include "node/daemon/app_miner_announcement.h"
#include "node/daemon/detail/loop_math.h"
#include "node/daemon/logging.h"
#include "node/runtime/node_runtime.h"
#include "rpc/rpc_state.h"

namespace orvane::node {

using detail::add_sat;

namespace {

constexpr auto kMinerAnnounceEvery = std::chrono::seconds(15);
constexpr auto kHeightAnnounceEvery = std::chrono::seconds(20);

}  // namespace

LoopSettings LoopSettings::from(const NodeConfig& config) {
  return LoopSettings{config.mine,        config.p2p_enabled,
                      config.no_snapshot, config.resync_threshold,
                      config.bootnodes,   config.p2p_auth.has_value()};
}

MainLoopState MainLoopState::at_entry(LoopTime now, std::uint64_t tip_height,
                                      std::vector<std::string> http_sync_peers,
                                      bool has_bootnodes) {
  using std::chrono::seconds;
  MainLoopState s;
  s.started_at = now;
  s.last_miner_announce = now - seconds(60);
  s.tip_changed_at = now;
  s.last_tip_height = tip_height;
  s.last_snapshot_served = now - seconds(61);
  s.last_cache_warm = now - seconds(61);
  s.last_snapshot_request = now - seconds(31);
  s.snapshot_exchange = SnapshotExchange::at_entry(now);
  s.last_height_announce = now - seconds(21);
  s.last_block_request = now - seconds(2);
  s.http_sync_enabled = !http_sync_peers.empty();
  s.http_sync_peers = std::move(http_sync_peers);
  s.has_bootnodes = has_bootnodes;
  s.backed_height = tip_height;
  return s;
}

MainLoop::MainLoop(LoopRuntime& runtime, LoopNetwork* network, LoopClock& clock,
                   LoopSettings settings, std::vector<std::string> http_sync_peers,
                   HttpSyncCells cells)
    : ops_(runtime),
      net_(network),
      clock_(clock),
      settings_(std::move(settings)),
      cells_(std::move(cells)) {
  now_ = clock_.now();
  const bool has_bootnodes = settings_.p2p_enabled && !settings_.bootnodes.empty();
  rt().bootstrap_mode = !has_bootnodes;
  state_ = MainLoopState::at_entry(now_, tip(), std::move(http_sync_peers), has_bootnodes);
}

std::int64_t MainLoop::seconds_since(LoopTime since) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_ - since).count();
}

void MainLoop::run_pass() {
  now_ = clock_.now();
  state_.passes_since_sync_progress =
      state_.sync_progress_in_pass ? 0 : detail::inc_sat(state_.passes_since_sync_progress);
  state_.sync_progress_in_pass = false;
  // First, so that the blocks of this pass and its production step find a store that recovered;
  // a follower that is behind never reaches the production step.
  if (!rt().store_healthy()) ops_.retry_store_writes();

  handle_waiting_events();

  if (tip() != state_.last_tip_height) {
    state_.last_tip_height = tip();
    state_.tip_changed_at = now_;
  }
  snapshot_request_duty();
  network_upkeep();
  rpc_intake();
  ops_.persist_steps_day_guards();
  if (now_ - state_.last_miner_announce >= kMinerAnnounceEvery) announce_local_miners();
  expire_unbacked_claims();
  publish_backed_peer_height();
  mining_gate();
  ops_.upkeep_task_pools();
  supervise_sync();
  drain_http_snapshot_inbox();
  warm_snapshot_cache();
  ops_.refresh_balance_indexes();
  ops_.persist_miner_bindings();
  if (net_) net_->note_local_height(tip());
}

void MainLoop::handle_arrivals() {
  now_ = clock_.now();
  handle_waiting_events();
  // A submitter waits for the mempool's verdict; the push woke the loop for it.
  ops_.drain_rpc_transactions();
  take_rpc_blocks();
  if (net_) {
    start_download_if_behind();
    keep_requests_flowing();
    net_->note_local_height(tip());
  }
}

void MainLoop::handle_waiting_events() {
  // Collect, then handle in arrival order. A bounded number at a time: what is left stays queued
  // in the network's channel for the next round. Requests kept for this second go first.
  if (!net_) return;
  serve_deferred_sync_requests();
  std::vector<network::NetworkEvent> events;
  while (events.size() < kMaxEventsPerPass) {
    auto event = net_->next_event();
    if (!event) break;
    events.push_back(std::move(*event));
  }
  for (const auto& event : events) {
    now_ = clock_.now();
    handle_network_event(event);
  }
  now_ = clock_.now();
}

void MainLoop::network_upkeep() {
  if (!net_) return;
  net_->redial_bootnodes();
  if (rt().rpc) rt().rpc->set_network_status(net_->status());
}

void MainLoop::rpc_intake() {
  ops_.drain_rpc_transactions();
  take_rpc_blocks();
}

void MainLoop::take_rpc_blocks() {
  if (!rt().rpc) return;
  std::vector<core::Block> blocks = rt().rpc->take_pending_blocks();
  if (blocks.empty()) return;
  state_.external_block_seen = true;
  const std::uint64_t old_height = tip();
  std::vector<core::Block> above;
  for (const auto& block : blocks) {
    if (block.header.height > old_height) above.push_back(block);
  }
  if (!ops_.feed_sync_batch(std::move(blocks), kRpcBlockSource)) return;
  rt().rpc->set_chain_height(tip());
  rt().chain_synced = true;
  state_.sync_progress_in_pass = true;
  note_backed(tip());
  if (!net_) return;
  for (const auto& block : above) net_->publish_block(block);
}

void MainLoop::announce_local_miners() {
  state_.last_miner_announce = now_;
  if (rt().rpc) {
    // Peers pay whom this node names, so it names only the registrations its own reward pays.
    const auto miners = rt().rpc->backed_local_app_miners(clock_.unix_now());
    if (!miners.empty() && net_) {
      net_->publish_poz_results(encode_app_miner_announcement(miners));
    }
  }
  if (now_ - state_.last_height_announce >= kHeightAnnounceEvery) {
    state_.last_height_announce = now_;
    if (net_) net_->publish_height(tip());
  }
  const LoopEligibility eligibility = ops_.mining_eligibility(clock_.unix_now());
  if (eligibility.eligible && add_sat(tip(), 1) >= rt().production_gate_height) {
    ops_.renew_validator_lease();
  }
}

}  // namespace orvane::node
