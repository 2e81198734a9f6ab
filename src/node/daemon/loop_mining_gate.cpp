// The mining gate: whether this node may try the next block in this pass. It keeps a node from
// producing while behind its peers or an HTTP sync peer, while following its bootnode after the
// start, during a seed node's start-up buffer and bootstrap stagger, and while the runtime's
// eligibility refuses; otherwise it lends the runtime to one production step.
#include "node/daemon/detail/loop_math.h"
#include "node/daemon/logging.h"
#include "node/daemon/main_loop.h"
#include "node/runtime/node_runtime.h"
#include "rpc/rpc_state.h"

namespace orvane::node {

using detail::add_sat;

namespace {

constexpr std::int64_t kSeedBufferSecs = 60;
constexpr std::uint32_t kStaggerSpread = 40;

// The first four payload bytes of the miner address, little-endian, modulo 40.
std::uint32_t stagger_of(const core::Address& miner) {
  const auto payload = miner.payload();
  const std::uint32_t v = static_cast<std::uint32_t>(payload[0]) |
                          (static_cast<std::uint32_t>(payload[1]) << 8) |
                          (static_cast<std::uint32_t>(payload[2]) << 16) |
                          (static_cast<std::uint32_t>(payload[3]) << 24);
  return v % kStaggerSpread;
}

}  // namespace

void MainLoop::mining_gate() {
  NodeRuntime& r = rt();
  const std::vector<std::string> app_miners =
      r.rpc ? r.rpc->local_app_miners(clock_.unix_now()) : std::vector<std::string>{};
  if (app_miners.empty() && !settings_.mine) return;
  const std::uint64_t height = tip();
  daemon_log()->info("[MINE] Checking eligibility at height {}", height);

  // Production answers to blocks: a download counts while its batches move the tip, and the
  // peers' height is that of their blocks that joined the tree. A stated height is a hint for
  // the download and never pauses production.
  const bool syncing = download_moving();
  const std::uint64_t best = net_ ? state_.best_peer_height : 0;
  const bool peers = net_ && net_->status().connected_peer_count != 0;
  r.has_peers = peers;

  const auto age = now_ - state_.started_at;
  const std::int64_t age_secs = seconds_since(state_.started_at);
  const std::uint64_t level = add_sat(height, kInStepWindow);
  const bool in_step = !syncing &&
                       !(!state_.external_block_seen && height > 0 && age < state_.startup_grace) &&
                       best <= level;
  const bool http_ok = state_.http_sync_peers.empty() || cells_.http_peer_height->copy() <= level;
  const bool bootnode_ok =
      !(state_.has_bootnodes && peers) || r.chain_synced || age >= state_.startup_grace;
  const bool seed = r.bootstrap_mode;
  const std::uint32_t stagger = seed && peers && !r.competing_block_seen && !state_.produced_block
                                    ? stagger_of(r.miner_address)
                                    : 0;
  const std::int64_t turn_threshold = kSeedBufferSecs + stagger;
  const bool leader_turn = seed && age_secs >= turn_threshold &&
                           (!peers || r.competing_block_seen || state_.produced_block ||
                            state_.best_peer_height <= level);
  const bool awaiting_turn = peers && seed && !r.competing_block_seen && age_secs < turn_threshold;
  r.bootstrap_turn = leader_turn;

  if (seed && age_secs < kSeedBufferSecs) {
    daemon_log()->info("[MINE] Paused: seed startup buffer ({}s)", kSeedBufferSecs);
    return;
  }
  if (awaiting_turn) {
    daemon_log()->info("[MINE] Paused: bootstrap leader election (stagger {}s, awaiting turn)",
                       stagger);
    return;
  }
  if (!in_step && !leader_turn) {
    daemon_log()->info("[MINE] Paused: behind the network");
    return;
  }
  if (!http_ok && !leader_turn) {
    daemon_log()->info("[MINE] Paused: behind http-sync peer");
    return;
  }
  if (!bootnode_ok && !leader_turn) {
    daemon_log()->info("[MINE] Paused: syncing with bootnode");
    return;
  }

  const LoopEligibility eligibility = ops_.mining_eligibility(clock_.unix_now());
  if (!eligibility.eligible) {
    daemon_log()->debug("Mining deferred: {}", eligibility.reason);
    return;
  }
  const std::optional<core::Block> block = ops_.produce_block_step();
  now_ = clock_.now();
  if (!block) return;
  state_.produced_block = true;
  note_backed(tip());
  // The production step has already logged the block at info with its reward split; this
  // second line only adds why mining was allowed.
  daemon_log()->debug("Block #{} produced | mining: {}", tip(), eligibility.reason);
  if (net_) net_->sync().applied_height = tip();
}

}  // namespace orvane::node
