// The node's main loop: the one owner of the runtime once the start-up is done. Each pass takes
// the waiting network events, handles them, runs the duties in a fixed order (network upkeep, the
// RPC queues, the timed announcements, the mining gate with at most one production step, block
// sync supervision) and then sleeps 5 s, handling what arrives meanwhile at once. The loop reaches
// the clock, the runtime and the network only through its ports, so a test drives it pass by pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "network/events.h"
#include "node/daemon/loop_inputs.h"
#include "node/daemon/loop_ports.h"
#include "node/daemon/loop_state.h"

namespace orvane::node {

// What the loop takes from the node configuration.
struct LoopSettings {
  bool mine = false;
  bool p2p_enabled = true;
  bool no_snapshot = false;
  std::uint32_t resync_threshold = 60;  // 0 counts as 1
  std::vector<std::string> bootnodes;
  // Peers prove the P2P token before they are heard (--p2p-auth): only then are app-miner
  // announcements from the network counted.
  bool p2p_authenticated = false;

  static LoopSettings from(const NodeConfig& config);
};

class MainLoop {
 public:
  // Loop entry: fixes has_bootnodes and the runtime's seed-node flag, and builds the loop state
  // from the clock's current reading. `network` is null without a network handle.
  MainLoop(LoopRuntime& runtime, LoopNetwork* network, LoopClock& clock, LoopSettings settings,
           std::vector<std::string> http_sync_peers, HttpSyncCells cells);

  // One pass, without the sleep that follows it.
  void run_pass();
  // Between passes, as soon as something arrives: the waiting network events, the blocks queued
  // for the loop (the HTTP sync client's among them), and the start and next requests of a
  // download. A node that catches up is thus paced by its peers' answers, not by the pass.
  void handle_arrivals();

  // When the loop should be woken before the next pass even if nothing arrives: the second in
  // which a deferred block-sync request may be served. None when nothing waits.
  std::optional<LoopTime> next_wake() const;

  MainLoopState& state() { return state_; }
  const MainLoopState& state() const { return state_; }

 private:
  NodeRuntime& rt() { return ops_.runtime(); }
  std::uint64_t tip() { return ops_.runtime().height; }
  // Whole seconds from `since` to the pass's reading of the clock.
  std::int64_t seconds_since(LoopTime since) const;

  // Event handling.
  void handle_waiting_events();
  void handle_network_event(const network::NetworkEvent& event);
  // Whether the source may be served one more block-sync request now; counts it.
  bool sync_serve_admits(const std::string& peer);
  void charge_sync_serve(const std::string& peer, std::uint64_t blocks, std::uint64_t bytes);
  void serve_block_sync_request(const network::NetworkEvent& event);
  // Keeps an over-budget request for a later second, within the per-source and overall bounds.
  void defer_block_sync_request(const network::NetworkEvent& event);
  // Serves, in order, the deferred requests whose source's budget admits them now.
  void serve_deferred_sync_requests();
  void on_block(const network::NetworkEvent& event);
  void on_transaction(const network::NetworkEvent& event);
  void on_work_result(const network::NetworkEvent& event);
  void on_app_miner_announcement(const network::NetworkEvent& event);
  void on_block_sync_request(const network::NetworkEvent& event);
  void on_block_sync_response(const network::NetworkEvent& event);
  void on_peer_connected(const network::NetworkEvent& event);
  void on_peer_disconnected(const network::NetworkEvent& event);
  void on_peer_height(const network::NetworkEvent& event);
  // Where the snapshot exchange plugs in: snapshot requests, whole snapshots and chunks.
  void on_snapshot_event(const network::NetworkEvent& event);

  // Peer claims: a stated height (height messages, a sync answer's chain height, an orphan) is a
  // hint for the download only; a peer's block that joined the tree, or a validator's orphan
  // for as long as the download may still fetch its ancestors, raises the height production
  // compares with.
  bool claim_muted(const std::string& source, std::uint64_t height);
  // Records the claim; false when its source is muted for that height.
  bool note_claim(std::uint64_t height, const std::string& source);
  // An orphan above the tip whose claim was heard: its height is backed when a validator the
  // node knows made its header.
  void note_orphan_header(const core::BlockHeader& header);
  // After the block of that height joined the tree.
  void raise_best_peer_height(std::uint64_t height);
  void note_backed(std::uint64_t height);
  // The highest block of the batch that the tree holds now, if any.
  std::optional<std::uint64_t> highest_joined(const std::vector<core::Block>& blocks);
  // A download whose batches keep moving the tip.
  bool download_moving();
  void expire_unbacked_claims();
  // Hands production the peers' best height as far as blocks back it.
  void publish_backed_peer_height();

  // Block sync supervision.
  void advance_sync_after_response(std::uint64_t total_height,
                                   const std::vector<core::Block>& blocks,
                                   const std::string& source);
  void supervise_sync();
  // A download starts once the best known height is 2 above the applied one.
  void start_download_if_behind();
  // Asks for the next batches while the download's window has room for them.
  void keep_requests_flowing();
  void restart_from_tip(std::uint64_t from);
  void force_full_resync();
  void detect_catch_up(bool bulk_caught_up);
  // Fork search: where the download asks from (the tip, or below it while searching), a step
  // further down after a batch that joined nothing, and the way up once a batch joined.
  std::uint64_t request_base();
  void step_back_for_fork(std::uint64_t first_height);
  void follow_joined_batch(std::uint64_t last_height);
  void end_fork_probe();

  // Duties.
  void network_upkeep();
  void rpc_intake();
  void take_rpc_blocks();
  void announce_local_miners();
  void mining_gate();
  // Where the snapshot exchange's duties plug in.
  void snapshot_request_duty();
  void drain_http_snapshot_inbox();
  void warm_snapshot_cache();

  LoopRuntime& ops_;
  LoopNetwork* net_;
  LoopClock& clock_;
  LoopSettings settings_;
  HttpSyncCells cells_;
  MainLoopState state_;
  LoopTime now_;
  bool full_resync_due_ = false;
};

// Cuts `blocks` to the longest prefix whose encodings total at most 50 MiB; `total` is the
// running byte count, read and written.
void cap_blocks_by_encoded_size(std::vector<core::Block>& blocks, std::uint64_t& total);

// Builds the ports over the runtime and its network handle and runs passes forever, 5 s apart,
// handling arrivals between them as they come.
boost::asio::awaitable<void> run_main_loop(LoopInputs inputs);

}  // namespace orvane::node
