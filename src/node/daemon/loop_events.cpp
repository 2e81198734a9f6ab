// The main loop's handling of what peers send: blocks (with the stale, orphan and fork-recovery
// rules), transactions, work results and app-miner announcements, block-sync requests and
// responses, and peers coming, going and stating their height.
#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "network/log_limiter.h"
#include "node/daemon/app_miner_announcement.h"
#include "node/daemon/detail/loop_math.h"
#include "node/daemon/logging.h"
#include "node/daemon/main_loop.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/validator_headers.h"
#include "rpc/rpc_state.h"

namespace orvane::node {

using detail::add_sat;
using detail::sub_sat;
using Kind = network::NetworkEvent::Kind;
using Outcome = LoopBlockResult::Outcome;

namespace {

const std::string kUnnamed(kUnnamedSource);

std::string_view block_source(const network::NetworkEvent& event) {
  return event.peer.empty() ? kUnnamedBlockSource : std::string_view(event.peer);
}

// The address part of a connection key: "1.2.3.4" of "1.2.3.4:5000", "[::1]" of "[::1]:5000";
// a key without a port is its own address.
std::string source_address(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string::npos || peer.find(']', colon) != std::string::npos) return peer;
  return peer.substr(0, colon);
}

// Whether a line of `kind` about what a peer sent is written. A peer can send the same thing, or
// thousands of distinct things, as often as it likes: its lines go through the limiter, whose
// count of lines held back is written first. What came from no peer is always told.
bool peer_line_admitted(const network::NetworkEvent& event, std::string_view kind) {
  if (event.peer.empty()) return true;
  const network::LogLimiter::Verdict logged = network::shared_log_limiter().admit(kind);
  if (logged.suppressed > 0)
    daemon_log()->info("{}", network::suppressed_summary(kind, logged.suppressed));
  return logged.write;
}

}  // namespace

void cap_blocks_by_encoded_size(std::vector<core::Block>& blocks, std::uint64_t& total) {
  std::size_t keep = 0;
  for (; keep < blocks.size(); ++keep) {
    if (total >= kSyncResponseByteCap) break;
    total = add_sat(total, blocks[keep].encoded_size());
    if (total > kSyncResponseByteCap) break;
  }
  blocks.resize(keep);
}

void MainLoop::handle_network_event(const network::NetworkEvent& event) {
  switch (event.kind) {
    case Kind::Block: return on_block(event);
    case Kind::Transaction: return on_transaction(event);
    case Kind::PozResult: return on_work_result(event);
    case Kind::BlockSyncRequest: return on_block_sync_request(event);
    case Kind::BlockSyncResponse: return on_block_sync_response(event);
    case Kind::SnapshotRequest:
    case Kind::SnapshotResponse:
    case Kind::SnapshotChunk: return on_snapshot_event(event);
    case Kind::PeerConnected: return on_peer_connected(event);
    case Kind::PeerDisconnected: return on_peer_disconnected(event);
    case Kind::PeerHeight: return on_peer_height(event);
  }
}

void MainLoop::on_block(const network::NetworkEvent& event) {
  auto decoded = core::Block::from_bytes(event.bytes);
  if (!decoded) return;
  const core::Block& block = *decoded;
  const std::uint64_t h = block.header.height;
  state_.external_block_seen = true;
  if (add_sat(h, kStaleBlockDepth) < tip()) {
    daemon_log()->debug("Ignoring stale block #{} (local {}) — far below tip", h, tip());
    return;
  }
  if (block.header.hash() != rt().tip_hash) rt().competing_block_seen = true;
  if (peer_line_admitted(event, "Received block"))
    daemon_log()->info("Received block #{} from network", h);
  const LoopBlockResult result = ops_.handle_network_block(block, block_source(event));
  if (result.refused && net_)
    net_->report_misbehaviour(event.peer, network::Misbehaviour::RefusedBlock);
  if (result.outcome == Outcome::applied) {
    raise_best_peer_height(std::max(tip(), h));
    if (!net_) return;
    if (!event.peer.empty()) net_->report_delivery(event.peer, network::Delivery::Block);
    auto& sync = net_->sync();
    sync.applied_height = tip();
    sync.best_height = std::max(sync.best_height, std::max(tip(), h));
    net_->publish_block(block);
    return;
  }
  if (highest_joined({block})) raise_best_peer_height(h);
  if (result.outcome != Outcome::orphaned) return;
  // An orphan's height is its sender's word until its ancestors arrive: it plans the download,
  // and holds production back only when a validator made it.
  if (!note_claim(result.height, event.peer)) return;
  note_orphan_header(block.header);
  if (!net_) return;
  auto& sync = net_->sync();
  sync.best_height = std::max(sync.best_height, std::max(tip(), result.height));
  if (sync.state != network::SyncManager::State::Idle || result.height == 0) return;
  if (!rt().chain_synced) {
    sync.applied_height = 0;
  } else {
    const std::uint64_t applied = sync.applied_height;
    if (sub_sat(applied, result.height) > kStaleBlockDepth) {
      daemon_log()->debug("Peer block #{} is ancient history (local {}) — stale, not a fork",
                          result.height, applied);
    } else if (result.height < applied) {
      daemon_log()->warn("Peer block #{} below local {} — rewinding for fork recovery",
                         result.height, applied);
      sync.applied_height = result.height - 1;
    }
  }
  daemon_log()->info("Missing ancestors: starting sync {} -> {}", sync.applied_height,
                     result.height);
  sync.start_sync(result.height);
}

void MainLoop::on_transaction(const network::NetworkEvent& event) {
  auto tx = core::Transaction::from_bytes(event.bytes);
  if (!tx) {
    if (net_) net_->report_misbehaviour(event.peer, network::Misbehaviour::InvalidTransaction);
    return;
  }
  if (peer_line_admitted(event, "Received transaction")) {
    daemon_log()->info("Received transaction {} from network", tx->hash().to_string());
  }
  if (ops_.add_to_mempool(std::move(*tx)) && net_ && !event.peer.empty()) {
    net_->report_delivery(event.peer, network::Delivery::Transaction);
  }
}

void MainLoop::on_work_result(const network::NetworkEvent& event) {
  if (is_app_miner_announcement(event.bytes)) {
    on_app_miner_announcement(event);
    return;
  }
  auto proof = core::ZelvanceProof::from_bytes(event.bytes);
  if (!proof) return;
  daemon_log()->info("Received POZ result from network");
  ops_.handle_zelvance_proof(*proof);
}

// What an announcement names becomes live for two minutes and shares in the app pool, so a
// stranger's word must not decide who is paid: announcements count only when every peer has
// proven the P2P token, and only from a named peer. One list yields at most kMaxAnnouncedMiners
// addresses, only texts that are addresses count, and each source address (whatever port it
// connects from) has a budget of announcements and addresses per minute.
void MainLoop::on_app_miner_announcement(const network::NetworkEvent& event) {
  if (!settings_.p2p_authenticated || event.peer.empty()) {
    daemon_log()->debug("App-miner announce ignored: the peer is not authenticated");
    return;
  }
  const auto decoded = decode_app_miner_announcement(event.bytes);
  if (!decoded || decoded->empty()) return;
  const std::vector<std::string>& entries = *decoded;

  auto& budgets = state_.miner_announce_budgets;
  const std::string source = source_address(event.peer);
  auto it = budgets.find(source);
  if (it == budgets.end()) {
    if (budgets.size() >= kMaxMinerAnnounceSources) {
      std::erase_if(budgets, [&](const auto& entry) {
        return now_ - entry.second.window_start >= kMinerAnnounceWindow;
      });
      if (budgets.size() >= kMaxMinerAnnounceSources) return;
    }
    it = budgets.emplace(source, MinerAnnounceBudget{now_, 0, 0}).first;
  }
  MinerAnnounceBudget& budget = it->second;
  if (now_ - budget.window_start >= kMinerAnnounceWindow) budget = MinerAnnounceBudget{now_, 0, 0};
  if (budget.announcements >= kMinerAnnouncementsPerWindow ||
      budget.addresses + entries.size() > kMinerAddressesPerWindow) {
    daemon_log()->debug("App-miner announce dropped: source over its rate");
    return;
  }
  ++budget.announcements;
  budget.addresses += entries.size();
  daemon_log()->debug("Received app-miner announce: {} miner(s)", entries.size());
  if (rt().rpc) rt().rpc->note_network_miners(entries, clock_.unix_now());
}

// Each source address has its own budget per second, so one asker neither waits on another nor
// takes the loop's whole time. The request is counted before decoding: an undecodable one uses
// the budget too.
bool MainLoop::sync_serve_admits(const std::string& peer) {
  auto& budgets = state_.sync_serve_budgets;
  const std::string source = source_address(peer);
  auto it = budgets.find(source);
  if (it == budgets.end()) {
    if (budgets.size() >= kMaxSyncServeSources) {
      std::erase_if(budgets, [&](const auto& entry) {
        return now_ - entry.second.window_start >= kSyncServeWindow;
      });
      if (budgets.size() >= kMaxSyncServeSources) return false;
    }
    it = budgets.emplace(source, SyncServeBudget{now_}).first;
  }
  SyncServeBudget& budget = it->second;
  if (now_ - budget.window_start >= kSyncServeWindow) budget = SyncServeBudget{now_};
  if (budget.requests >= kSyncServedRequestsPerWindow ||
      budget.blocks >= kSyncServedBlocksPerWindow || budget.bytes >= kSyncServedBytesPerWindow) {
    return false;
  }
  ++budget.requests;
  return true;
}

void MainLoop::charge_sync_serve(const std::string& peer, std::uint64_t blocks,
                                 std::uint64_t bytes) {
  auto it = state_.sync_serve_budgets.find(source_address(peer));
  if (it == state_.sync_serve_budgets.end()) return;
  it->second.blocks = add_sat(it->second.blocks, blocks);
  it->second.bytes = add_sat(it->second.bytes, bytes);
}

void MainLoop::on_block_sync_request(const network::NetworkEvent& event) {
  const std::string source = source_address(event.peer);
  // After those of its source that wait, so that a source's requests are answered in order.
  const bool source_waits = std::any_of(
      state_.deferred_sync_requests.begin(), state_.deferred_sync_requests.end(),
      [&](const network::NetworkEvent& waiting) { return source_address(waiting.peer) == source; });
  if (source_waits || !sync_serve_admits(event.peer)) {
    defer_block_sync_request(event);
    return;
  }
  serve_block_sync_request(event);
}

void MainLoop::defer_block_sync_request(const network::NetworkEvent& event) {
  auto& deferred = state_.deferred_sync_requests;
  if (deferred.size() >= kMaxDeferredSyncRequests) return;
  const std::string source = source_address(event.peer);
  const auto of_source = std::count_if(
      deferred.begin(), deferred.end(),
      [&](const network::NetworkEvent& waiting) { return source_address(waiting.peer) == source; });
  if (static_cast<std::size_t>(of_source) >= kDeferredSyncRequestsPerSource) return;
  deferred.push_back(event);
}

void MainLoop::serve_deferred_sync_requests() {
  auto& deferred = state_.deferred_sync_requests;
  std::set<std::string> held;  // sources with a request still waiting: their later ones wait too
  for (auto it = deferred.begin(); it != deferred.end();) {
    const std::string source = source_address(it->peer);
    if (held.contains(source) || !sync_serve_admits(it->peer)) {
      held.insert(source);
      ++it;
      continue;
    }
    const network::NetworkEvent event = std::move(*it);
    it = deferred.erase(it);
    serve_block_sync_request(event);
  }
}

std::optional<LoopTime> MainLoop::next_wake() const {
  std::optional<LoopTime> wake;
  for (const network::NetworkEvent& waiting : state_.deferred_sync_requests) {
    const auto budget = state_.sync_serve_budgets.find(source_address(waiting.peer));
    // A source no longer tracked (the table was full) is tried again a window later.
    const LoopTime at = budget == state_.sync_serve_budgets.end()
                            ? now_ + kSyncServeWindow
                            : budget->second.window_start + kSyncServeWindow;
    if (!wake || at < *wake) wake = at;
  }
  return wake;
}

void MainLoop::serve_block_sync_request(const network::NetworkEvent& event) {
  auto request = network::decode_block_sync_request(event.bytes);
  if (!request) return;
  const std::uint64_t n = std::min(request->count, kMaxSyncResponseBlocks);
  std::vector<core::Block> blocks = ops_.blocks_range(request->start_height, n);
  if (blocks.size() > n) blocks.resize(n);
  std::uint64_t total = 0;
  cap_blocks_by_encoded_size(blocks, total);
  const std::size_t sent = blocks.size();
  charge_sync_serve(event.peer, sent, total);
  if (net_)
    net_->send_block_sync_response(event.peer,
                                   network::BlockSyncResponse{std::move(blocks), tip()});
  daemon_log()->info("Responded to block sync request (height {}..{}, {} blocks)",
                     request->start_height,
                     add_sat(request->start_height, std::max<std::uint64_t>(n, 1)) - 1, sent);
}

void MainLoop::on_block_sync_response(const network::NetworkEvent& event) {
  // Decoded where it arrived, unless it came as bytes alone.
  std::optional<network::BlockSyncResponse> decoded;
  if (!event.sync_response) {
    auto read = network::decode_block_sync_response(event.bytes);
    if (!read) return;
    decoded = std::move(*read);
  }
  const network::BlockSyncResponse* response = decoded ? &*decoded : &*event.sync_response;
  daemon_log()->info("Received block sync response: {} blocks, peer height={}",
                     response->blocks.size(), response->total_height);
  if (!response->blocks.empty()) {
    const std::uint64_t first = response->blocks.front().header.height;
    if (first > add_sat(tip(), kSyncResponseAheadLimit)) {
      daemon_log()->warn("Discarding stale block sync response starting at height {} (current {})",
                         first, tip());
    } else {
      const std::uint32_t orphan_batches_before = rt().empty_batches;
      const bool moved = ops_.feed_sync_batch(response->blocks, block_source(event));
      if (moved) {
        rt().chain_synced = true;
        state_.sync_progress_in_pass = true;
        raise_best_peer_height(tip());
        end_fork_probe();
      } else if (rt().empty_batches > orphan_batches_before) {
        // Every block of the batch went to the orphan pool: none joined, and only a validator's
        // header backs the height the batch reaches.
        step_back_for_fork(first);
        const core::BlockHeader& last = response->blocks.back().header;
        if (note_claim(last.height, event.peer)) note_orphan_header(last);
      } else {
        if (const auto joined = highest_joined(response->blocks)) raise_best_peer_height(*joined);
        follow_joined_batch(response->blocks.back().header.height);
      }
    }
  }
  if (net_) advance_sync_after_response(response->total_height, response->blocks, event.peer);
}

void MainLoop::on_peer_connected(const network::NetworkEvent& event) {
  if (peer_line_admitted(event, "Peer connected"))
    daemon_log()->info("Peer connected: {}", event.peer);
  if (ops_.mining_eligibility(clock_.unix_now()).eligible)
    ops_.announce_validator_registration(event.peer);
}

void MainLoop::on_peer_disconnected(const network::NetworkEvent& event) {
  if (peer_line_admitted(event, "Peer disconnected"))
    daemon_log()->info("Peer disconnected: {}", event.peer);
  if (net_) net_->sync().remove_peer(event.peer);
}

void MainLoop::on_peer_height(const network::NetworkEvent& event) {
  if (!note_claim(event.height, event.peer)) return;
  if (net_) net_->sync().set_peer_height(event.peer, event.height);
}

// --- Peer claims ----------------------------------------------------------------------------

namespace {

// The address a claim is kept under: the peer's address without its port, so that reconnecting
// from a new port does not escape a mute.
std::string claim_source(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string::npos || colon == 0) return peer;
  return peer.substr(0, colon);
}

}  // namespace

bool MainLoop::claim_muted(const std::string& peer, std::uint64_t height) {
  auto it = state_.muted_claimants.find(claim_source(peer));
  if (it == state_.muted_claimants.end()) return false;
  if (now_ >= it->second) {
    state_.muted_claimants.erase(it);
    return false;
  }
  return height > tip();
}

bool MainLoop::note_claim(std::uint64_t height, const std::string& peer) {
  if (claim_muted(peer, height)) return false;
  if (height > tip()) {
    const std::string source = claim_source(peer);
    auto& claims = state_.claims_above_tip;
    if (!claims.contains(source) && claims.size() >= kMaxMutedClaimants) {
      std::erase_if(claims, [&](const auto& entry) { return entry.second <= tip(); });
    }
    const bool tracked = claims.contains(source) || claims.size() < kMaxMutedClaimants;
    std::uint64_t& claimed = claims[tracked ? source : kUnnamed];
    claimed = std::max(claimed, height);
  }
  return true;
}

void MainLoop::note_orphan_header(const core::BlockHeader& header) {
  if (header.height <= tip() || header.height <= state_.orphan_backed_height) return;
  if (!header_from_known_validator(rt().consensus, header)) return;
  state_.orphan_backed_height = header.height;
}

void MainLoop::raise_best_peer_height(std::uint64_t height) {
  state_.best_peer_height = std::max(state_.best_peer_height, height);
  note_backed(height);
}

std::optional<std::uint64_t> MainLoop::highest_joined(const std::vector<core::Block>& blocks) {
  const auto& tree = rt().block_tree;
  if (!tree) return std::nullopt;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (tree->contains(it->header.hash())) return it->header.height;
  }
  return std::nullopt;
}

bool MainLoop::download_moving() {
  if (!net_ || !net_->sync().syncing()) return false;
  return state_.sync_progress_in_pass || state_.passes_since_sync_progress < kDownloadMovingPasses;
}

void MainLoop::note_backed(std::uint64_t height) {
  state_.backed_height = std::max(state_.backed_height, height);
}

// A height above the tip that the download does not bear out within kClaimProofPasses is one
// peer's word: it is dropped, with every claim above the tip, and the sources that made them are
// not heard above the tip for a while. Without this a single height message could keep the node
// from producing for good.
void MainLoop::expire_unbacked_claims() {
  const std::uint64_t claimed =
      std::max(state_.best_peer_height, net_ ? net_->sync().best_height : 0);
  // Blocks above the tip that joined the tree bear a claim out as far as they reach.
  const std::uint64_t backed = std::max(tip(), state_.backed_height);
  const bool syncing = net_ && net_->sync().syncing();
  if (state_.orphan_backed_height <= tip()) state_.orphan_backed_height = 0;
  const bool waiting_on_claim = claimed > add_sat(backed, kInStepWindow) ||
                                (syncing && backed == tip()) ||
                                state_.orphan_backed_height > backed;
  const bool search_stepped = std::exchange(state_.fork_probe_stepped, false);
  if (!waiting_on_claim || state_.sync_progress_in_pass || search_stepped) {
    state_.claim_unbacked_passes = 0;
    return;
  }
  state_.claim_unbacked_passes = detail::inc_sat(state_.claim_unbacked_passes);
  if (state_.claim_unbacked_passes < kClaimProofPasses) return;

  daemon_log()->warn(
      "Peer heights up to {} not borne out by any block for {} passes (local {}) — discarding "
      "the claims",
      claimed, state_.claim_unbacked_passes, tip());
  auto& muted = state_.muted_claimants;
  const auto mute = [&](const std::string& source) {
    if (!muted.contains(source) && muted.size() >= kMaxMutedClaimants) {
      std::erase_if(muted, [&](const auto& entry) { return now_ >= entry.second; });
      if (muted.size() >= kMaxMutedClaimants) {
        muted.erase(std::min_element(muted.begin(), muted.end(), [](const auto& a, const auto& b) {
          return a.second < b.second;
        }));
      }
    }
    muted[source] = now_ + kClaimMuteTime;
  };
  for (const auto& [source, height] : state_.claims_above_tip) {
    if (height > tip()) mute(source);
  }
  state_.claims_above_tip.clear();
  if (net_) {
    auto& sync = net_->sync();
    std::erase_if(sync.peer_heights, [&](const auto& entry) { return entry.second > tip(); });
    sync.applied_height = tip();
    sync.best_height = tip();
    for (const auto& [_, h] : sync.peer_heights) sync.best_height = std::max(sync.best_height, h);
    sync.reset();
  }
  state_.best_peer_height = std::min(state_.best_peer_height, tip());
  state_.backed_height = std::min(state_.backed_height, tip());
  state_.orphan_backed_height = 0;
  state_.claim_unbacked_passes = 0;
}

// What production measures its next height against: the download's best known height, as far
// as blocks back it. Heights above that are one peer's word, which asks for blocks and waits
// for nothing.
void MainLoop::publish_backed_peer_height() {
  if (!net_) {
    rt().backed_peer_height = 0;
    return;
  }
  const std::uint64_t backed = std::max(state_.backed_height, state_.orphan_backed_height);
  rt().backed_peer_height = std::min(net_->sync().best_height, backed);
}

}  // namespace orvane::node
