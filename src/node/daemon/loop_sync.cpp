// Block sync supervision: the batches kept in flight as responses land, and once per pass the
// start of a download, the restart of a stalled or drifted one, the forced full re-sync of a chain that
// cannot be joined to the network's, and the catch-up stamp the mining cooldown counts from.
#include <algorithm>

#include "node/daemon/detail/loop_math.h"
#include "node/daemon/logging.h"
#include "node/daemon/main_loop.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

using detail::add_sat;
using detail::inc_sat;
using detail::sub_sat;
using State = network::SyncManager::State;

namespace {

constexpr std::int64_t kReRequestSecs = 10;
constexpr std::uint64_t kCursorDriftLimit = 20;
constexpr std::uint32_t kStallPasses = 2;

}  // namespace

void MainLoop::advance_sync_after_response(std::uint64_t total_height,
                                           const std::vector<core::Block>& blocks,
                                           const std::string& source) {
  if (!net_) return;
  auto& sync = net_->sync();
  // The chain height a peer states with its answer plans the download; only the blocks that
  // joined raised the height production compares with.
  if (note_claim(total_height, source) && sync.syncing() && total_height > sync.target) {
    sync.raise_high_water(total_height);
  }
  if (tip() > sync.stall_height) {
    sync.stall_height = tip();
    sync.stall_ticks = 0;
  }
  sync.applied_height = request_base();
  sync.on_blocks_received(blocks);
  if (state_.fork_probe_from == 0) {
    keep_requests_flowing();
    return;
  }
  // A fork search asks one batch at a time: each answer decides where the next starts, at the
  // search's height whatever the window reached.
  sync.cursor = sync.applied_height;
  sync.requested_to = sync.applied_height;
  if (!sync.syncing()) sync.start_sync(std::max(sync.best_height, sync.target));
  if (!sync.syncing()) return;
  const bool new_step = state_.fork_probe_asked != state_.fork_probe_from;
  if (!new_step && seconds_since(state_.last_block_request) < 1) return;
  state_.last_block_request = now_;
  state_.fork_probe_asked = state_.fork_probe_from;
  if (const auto request = sync.next_request()) {
    daemon_log()->info("Requesting blocks {}..{}", request->start_height,
                       add_sat(request->start_height, request->count) - 1);
    net_->request_blocks(*request);
    sync.note_requested(*request);
  }
}

void MainLoop::keep_requests_flowing() {
  if (!net_ || state_.fork_probe_from != 0) return;
  auto& sync = net_->sync();
  // Large blocks make fewer batches in flight, so the answers on their way stay within bounds.
  const double batch_bytes =
      static_cast<double>(sync.request_count()) * std::max(sync.avg_block_size, 1.0);
  const std::uint64_t batches = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(static_cast<double>(kSyncBytesInFlight) / batch_bytes), 1,
      kSyncBatchesInFlight);
  for (std::uint64_t sent = 0; sent < batches; ++sent) {
    const auto request = sync.next_pipelined_request(batches);
    if (!request) return;
    daemon_log()->info("Requesting blocks {}..{}", request->start_height,
                       add_sat(request->start_height, request->count) - 1);
    state_.last_block_request = now_;
    net_->request_blocks(*request);
    sync.note_requested(*request);
  }
}

void MainLoop::restart_from_tip(std::uint64_t from) {
  auto& sync = net_->sync();
  sync.state = State::Started;
  sync.cursor = from;
  sync.stall_ticks = 0;
}

void MainLoop::start_download_if_behind() {
  auto& sync = net_->sync();
  if (sync.state != State::Idle || sub_sat(sync.best_height, sync.applied_height) < 2) return;
  daemon_log()->info("Chain sync needed: {} block(s) behind (local {}, remote {})",
                     sync.best_height - sync.applied_height, sync.applied_height, sync.best_height);
  if (!rt().chain_synced && tip() == 0) sync.applied_height = 0;
  sync.start_sync(sync.best_height);
}

void MainLoop::force_full_resync() {
  auto& sync = net_->sync();
  state_.last_snapshot_request = now_;
  rt().empty_batches = 0;
  end_fork_probe();
  sync.applied_height = 0;
  sync.start_sync(std::max(sync.best_height, sync.syncing() ? sync.target : 0));
  full_resync_due_ = true;
}

void MainLoop::supervise_sync() {
  full_resync_due_ = false;
  if (!net_) {
    detect_catch_up(false);
    return;
  }
  auto& sync = net_->sync();
  const std::uint32_t threshold = std::max<std::uint32_t>(settings_.resync_threshold, 1);
  bool bulk_caught_up = false;

  start_download_if_behind();

  const auto restart_bulk = [&] {
    daemon_log()->warn(
        "Sync marked complete but only applied to {} (remote {}) — restarting bulk sync", tip(),
        sync.best_height);
    sync.applied_height = request_base();
    sync.start_sync(sync.best_height);
  };
  if (sync.is_complete() && tip() < sync.best_height) {
    if (rt().empty_batches < 2) {
      state_.fork_ticks = 0;
      restart_bulk();
    } else if (state_.fork_ticks = inc_sat(state_.fork_ticks); state_.fork_ticks >= kForkPasses) {
      daemon_log()->warn(
          "Local chain forked from network (stuck at {}, remote {}, {} empty batches) — forcing "
          "full re-sync",
          tip(), sync.best_height, rt().empty_batches);
      force_full_resync();
      state_.fork_ticks = 0;
    } else {
      restart_bulk();
    }
  } else if (sync.syncing() && tip() >= sync.target) {
    daemon_log()->info("Bulk sync caught up to height {}; resuming live sync", tip());
    sync.applied_height = tip();
    sync.reset();
    state_.fork_ticks = 0;
    end_fork_probe();
    bulk_caught_up = true;
  }

  if (sync.syncing()) {
    sync.stall_ticks = inc_sat(sync.stall_ticks);
    if (sync.stall_ticks > kStallPasses) {
      daemon_log()->warn(
          "Block sync stalled at height {} (target {}); re-requesting from current tip",
          sync.applied_height, sync.target);
      restart_from_tip(sync.applied_height);
    }
    if (tip() > state_.progress_height) {
      state_.progress_height = tip();
      state_.stuck_ticks = 0;
    } else {
      state_.stuck_ticks = inc_sat(state_.stuck_ticks);
      if (state_.stuck_ticks >= threshold && rt().empty_batches >= 2) {
        daemon_log()->warn(
            "Sync not advancing (applied height {} unchanged for {} ticks, {} empty batches) — "
            "forcing full re-sync",
            tip(), state_.stuck_ticks, rt().empty_batches);
        force_full_resync();
        state_.progress_height = tip();
        state_.stuck_ticks = 0;
      }
    }
  } else {
    state_.progress_height = tip();
    state_.stuck_ticks = 0;
  }

  // Only checked blocks above the tip count here: a stated height alone never starts a replay.
  const std::uint64_t heal_best = std::min(sync.best_height, state_.backed_height);
  if (tip() != 0 && heal_best > add_sat(tip(), 2) && tip() <= state_.self_heal_height) {
    state_.self_heal_ticks = inc_sat(state_.self_heal_ticks);
    if (state_.self_heal_ticks >= threshold) {
      daemon_log()->warn(
          "Self-heal: tip stuck at #{} while peers are at {} for {} ticks — falling back to full "
          "replay (no snapshot re-import)",
          tip(), sync.best_height, state_.self_heal_ticks);
      force_full_resync();
      state_.self_heal_ticks = 0;
      state_.self_heal_height = tip();
    }
  } else {
    state_.self_heal_height = tip();
    state_.self_heal_ticks = 0;
  }

  if (sync.syncing() && seconds_since(state_.last_block_request) >= kReRequestSecs) {
    if (sync.cursor > add_sat(tip(), kCursorDriftLimit)) {
      daemon_log()->warn(
          "Request cursor {} drifted ahead of applied height {} — re-anchoring from tip",
          sync.cursor, tip());
      sync.applied_height = request_base();
      restart_from_tip(sync.applied_height);
    }
    if (const auto request = sync.next_request()) {
      daemon_log()->warn("No sync response in 10 s — re-requesting blocks {}..{}",
                         request->start_height, add_sat(request->start_height, request->count) - 1);
      state_.last_block_request = now_;
      net_->request_blocks(*request);
      // The asked window starts again from this request.
      sync.requested_to = sync.applied_height;
      sync.note_requested(*request);
    }
  }

  // The stored chain goes only when checked blocks above it were delivered: the chain the
  // re-sync replaces it with has already overtaken it, not merely been claimed.
  if (full_resync_due_) {
    if (state_.backed_height > tip()) {
      ops_.reset_chain_to_genesis();
      // What backed the old chain's replacement must be backed again on the new one.
      state_.backed_height = tip();
      state_.best_peer_height = std::min(state_.best_peer_height, tip());
    } else {
      daemon_log()->warn(
          "Full re-sync keeps the stored chain at {}: no checked block above it was received",
          tip());
    }
    full_resync_due_ = false;
  }

  // A download that has just started asks at once; one asked again for silence waits for that
  // answer before it asks on.
  if (state_.last_block_request != now_) keep_requests_flowing();
  detect_catch_up(bulk_caught_up);
}

std::uint64_t MainLoop::request_base() {
  if (state_.fork_probe_from == 0) return tip();
  return std::min(tip(), state_.fork_probe_from - 1);
}

// A batch whose every block waits for a parent this node lacks: the peers' chain does not extend
// the local one at that height, so asking on from the tip would only bring more such blocks.
// The next request starts below, one block the first time and twice as far each time after,
// until it reaches a block both chains share.
void MainLoop::step_back_for_fork(std::uint64_t first_height) {
  if (!net_) return;
  if (state_.fork_search_failed_at) {
    if (*state_.fork_search_failed_at == tip()) return;
    state_.fork_search_failed_at.reset();
  }
  const std::uint64_t depth =
      state_.fork_probe_depth == 0 ? 1 : std::min(2 * state_.fork_probe_depth, kForkProbeLimit + 1);
  const std::uint64_t below = std::min(first_height, add_sat(tip(), 1));
  // Asked from block 1 and still nothing joins: the peers' chain shares no block with this one.
  if (depth > kForkProbeLimit || below <= 1 || state_.fork_probe_from == 1) {
    if (state_.fork_probe_from != 0) {
      daemon_log()->warn(
          "Peers' blocks join no block within {} below the tip at {}; giving up the fork search",
          kForkProbeLimit, tip());
      state_.fork_search_failed_at = tip();
    }
    end_fork_probe();
    return;
  }
  state_.fork_probe_depth = depth;
  state_.fork_probe_from = below > depth ? below - depth : 1;
  state_.fork_probe_stepped = true;
  daemon_log()->info(
      "Peers' blocks from #{} do not join the local chain (tip {}); requesting from #{} to find "
      "the fork",
      first_height, tip(), state_.fork_probe_from);
}

// A batch that joined the tree without moving the tip laid a side branch below it; the search
// goes on upwards from that branch's end, and ends once that is past the tip.
void MainLoop::follow_joined_batch(std::uint64_t last_height) {
  if (state_.fork_probe_from == 0) return;
  state_.fork_probe_depth = 0;
  state_.fork_probe_from = add_sat(last_height, 1);
  if (state_.fork_probe_from > add_sat(tip(), 1)) end_fork_probe();
}

void MainLoop::end_fork_probe() {
  state_.fork_probe_from = 0;
  state_.fork_probe_depth = 0;
  state_.fork_probe_asked = 0;
}

// Behind and caught up are judged by blocks, not by stated heights: the peers' blocks that joined
// the tree, and a download whose batches keep moving the tip. A height nobody backs neither
// restarts the cooldown nor keeps the node from counting as caught up.
void MainLoop::detect_catch_up(bool bulk_caught_up) {
  const std::uint64_t best = net_ ? std::max(tip(), state_.best_peer_height) : 0;
  const bool peers = net_ && net_->status().connected_peer_count != 0;
  const bool downloading = download_moving();
  NodeRuntime& r = rt();
  r.blocks_behind = sub_sat(best, tip());
  if (r.blocks_behind >= kNetworkGapLimit || downloading) {
    state_.behind_ticks = inc_sat(state_.behind_ticks);
    if (state_.behind_ticks >= 3) r.caught_up_at = 0;
  } else {
    state_.behind_ticks = 0;
  }
  const bool seed = r.bootstrap_mode;
  bool caught_up = bulk_caught_up;
  if (!caught_up && r.caught_up_at == 0 && !downloading) {
    if (tip() == 0) {
      caught_up = best == 0 && (peers || seed);
    } else {
      caught_up = (!peers && seed) || (peers && tip() >= best);
    }
  }
  if (!caught_up) return;
  r.caught_up_at = clock_.unix_now();
  // The peer figure is the height the tip was measured against, never one above it: a bulk
  // catch-up reached its download's target, though a peer's side blocks may have joined the tree
  // higher, and a seed without peers measures itself against no one's height but its own.
  const std::uint64_t reached = bulk_caught_up ? net_->sync().target : std::min(best, tip());
  daemon_log()->info(
      "Caught up to network chain (height {} >= peer {}) — starting post-catch-up mining cooldown "
      "(2min bootstrap / 15min after 30000)",
      tip(), reached);
}

}  // namespace orvane::node
