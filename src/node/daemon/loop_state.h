// MainLoopState: the main loop's own record (duty clocks, sync counters, what peers told it),
// created when the loop is entered and never persisted: a restart begins with every paced duty
// due at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "network/events.h"
#include "network/frame_limits.h"
#include "node/daemon/snapshot_service.h"

namespace orvane::node {

using LoopTime = std::chrono::steady_clock::time_point;

inline constexpr auto kPassSleep = std::chrono::seconds(5);
inline constexpr auto kStartupGrace = std::chrono::seconds(120);

// Events handled per pass; the rest stay queued for the next pass, so a flood cannot keep the
// loop from its duties.
inline constexpr std::size_t kMaxEventsPerPass = 1024;

// Block sync.
inline constexpr std::uint64_t kStaleBlockDepth = 2000;
inline constexpr std::uint64_t kMaxSyncResponseBlocks = 2000;
// Peers refuse frames above what an answer this full takes.
inline constexpr std::uint64_t kSyncResponseByteCap = network::kMaxSyncAnswerBlockBytes;
// What one source address may have served per second: room for a follower that keeps its
// batches in flight (80 requests of 100 blocks reach the block bound), and a bound on how much of
// the loop's time and the store's reads one peer can take. A request beyond it waits for the next
// second, a few per source and a bounded number in all, so a follower faster than the bound is
// answered at its pace rather than left to ask again; a request beyond those is dropped.
inline constexpr auto kSyncServeWindow = std::chrono::seconds(1);
inline constexpr std::uint32_t kSyncServedRequestsPerWindow = 80;
inline constexpr std::uint64_t kSyncServedBlocksPerWindow = 8000;
inline constexpr std::uint64_t kSyncServedBytesPerWindow = 64ull << 20;
inline constexpr std::size_t kMaxSyncServeSources = 256;
inline constexpr std::size_t kDeferredSyncRequestsPerSource = 8;
inline constexpr std::size_t kMaxDeferredSyncRequests = 64;
// A download keeps up to this many batches asked and unanswered, within this many bytes of
// expected answers.
inline constexpr std::uint64_t kSyncBatchesInFlight = 4;
inline constexpr std::uint64_t kSyncBytesInFlight = 64ull << 20;
inline constexpr std::uint64_t kSyncResponseAheadLimit = 2001;
inline constexpr std::uint32_t kForkPasses = 5;
inline constexpr std::uint64_t kInStepWindow = 10;
inline constexpr std::uint64_t kNetworkGapLimit = 20;
// A download counts as under way for production while a batch moved the tip within this many
// passes.
inline constexpr std::uint32_t kDownloadMovingPasses = 2;
// How far below the tip the search for a fork point reaches: the deepest reorganisation the
// block tree takes (BlockTreeLimits::max_reorg_depth).
inline constexpr std::uint64_t kForkProbeLimit = 1000;

// A height a peer states but no block backs must be borne out by the download within this many
// passes (about a minute); otherwise it is discarded and its source's further claims above the
// tip are ignored for kClaimMuteTime.
inline constexpr std::uint32_t kClaimProofPasses = 12;
inline constexpr auto kClaimMuteTime = std::chrono::seconds(600);
inline constexpr std::size_t kMaxMutedClaimants = 256;
// The claim source of events that name no peer, and of claims beyond the tracked sources.
inline constexpr std::string_view kUnnamedSource = "";
// The block source the runtime's quotas count such events under.
inline constexpr std::string_view kUnnamedBlockSource = "network";
inline constexpr std::string_view kRpcBlockSource = "rpc";

// App-miner announcements: what one source may have noted per minute.
inline constexpr std::uint32_t kMinerAnnouncementsPerWindow = 8;
inline constexpr std::size_t kMinerAddressesPerWindow = 512;
inline constexpr auto kMinerAnnounceWindow = std::chrono::seconds(60);
inline constexpr std::size_t kMaxMinerAnnounceSources = 256;

struct MinerAnnounceBudget {
  LoopTime window_start;
  std::uint32_t announcements = 0;
  std::size_t addresses = 0;
};

struct SyncServeBudget {
  LoopTime window_start;
  std::uint32_t requests = 0;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
};

struct MainLoopState {
  // The values at loop entry, with the duty clocks set in the past so their duties are due on
  // the first pass.
  static MainLoopState at_entry(LoopTime now, std::uint64_t tip_height,
                                std::vector<std::string> http_sync_peers, bool has_bootnodes);

  LoopTime started_at;
  std::chrono::seconds startup_grace = kStartupGrace;
  LoopTime last_miner_announce;
  LoopTime tip_changed_at;
  std::uint64_t last_tip_height = 0;
  LoopTime last_snapshot_served;
  LoopTime last_cache_warm;
  LoopTime last_snapshot_request;
  LoopTime last_height_announce;
  LoopTime last_block_request;
  // Block-sync requests served to each source address in its current window.
  std::map<std::string, SyncServeBudget> sync_serve_budgets;
  // Block-sync requests over their source's budget, in arrival order, served once it admits them.
  std::deque<network::NetworkEvent> deferred_sync_requests;

  // The highest height of a peer's block that joined the tree (applied, or a side block that
  // connects): what production compares its tip with. A stated height or an orphan never raises
  // it; those only plan the download.
  std::uint64_t best_peer_height = 0;
  std::uint64_t progress_height = 0;
  std::uint64_t self_heal_height = 0;
  std::uint32_t fork_ticks = 0;
  std::uint32_t stuck_ticks = 0;
  std::uint32_t self_heal_ticks = 0;
  std::uint32_t behind_ticks = 0;

  std::vector<std::string> http_sync_peers;
  bool http_sync_enabled = false;
  bool has_bootnodes = false;
  bool external_block_seen = false;
  bool produced_block = false;

  // --- Peer claims -----------------------------------------------------------------------------
  // The highest height of a block that joined the tree (applied, produced, or a side block that
  // connects): what the forced re-sync needs above the tip before it discards the stored chain.
  // An orphan does not count: anyone can make one. Lowered to the tip by a reset.
  std::uint64_t backed_height = 0;
  // The highest orphan above the tip whose header a validator the node knows made (its proofs
  // hold): the one kind of peer block that backs a height before its ancestors are fetched.
  // Dropped with the claims when the download does not bear it out, and once the tip reaches it.
  std::uint64_t orphan_backed_height = 0;
  // Passes that a claimed height stood more than kInStepWindow above the tip while no sync batch
  // moved the tip.
  std::uint32_t claim_unbacked_passes = 0;
  // Set while a pass's sync batch moved the tip; cleared at each pass start.
  bool sync_progress_in_pass = false;
  // Passes since a sync batch last moved the tip: a download pauses production only while its
  // batches keep landing, never on a stated height alone.
  std::uint32_t passes_since_sync_progress = std::numeric_limits<std::uint32_t>::max();
  // The highest height each source address claimed above the tip since the last discard; a
  // source is the peer's address without its port, so a new connection does not start afresh.
  std::map<std::string, std::uint64_t> claims_above_tip;
  // Claim sources whose claims above the tip are ignored, until the instant given.
  std::map<std::string, LoopTime> muted_claimants;

  std::map<std::string, MinerAnnounceBudget> miner_announce_budgets;

  // --- Fork search -----------------------------------------------------------------------------
  // While the peers' blocks do not join the local tree (their parent is a block this node lacks),
  // the download asks from below where they stopped joining, twice as far each time, until a
  // batch joins a block the node holds; fork choice then decides. 0: no search under way.
  std::uint64_t fork_probe_from = 0;   // the height the next request starts at
  std::uint64_t fork_probe_depth = 0;  // how far the last step went below
  // The height the search last asked from: a new step asks at once, however soon after the
  // last request its answer came, since each step is one request and the steps are bounded.
  std::uint64_t fork_probe_asked = 0;
  // Set when the search takes a step; read and cleared once a pass by the claims' expiry. A search under way is the download bearing a
  // claim out: its answers come, only from lower down each time, and it ends within
  // log2(kForkProbeLimit) steps, so a claim it serves does not expire while it steps.
  bool fork_probe_stepped = false;
  // The tip at which a search reached block 1 without a batch joining: no new search starts
  // until the tip moves, so that the forced re-sync can take over.
  std::optional<std::uint64_t> fork_search_failed_at;

  // --- Snapshot exchange -----------------------------------------------------------------------
  // The reassembly of chunked snapshots. Its duty clocks are the three above
  // (last_snapshot_served, last_cache_warm, last_snapshot_request), handed in for each call.
  SnapshotExchange snapshot_exchange;
};

}  // namespace orvane::node
