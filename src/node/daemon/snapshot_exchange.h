// The rules of the snapshot exchange between peers, apart from the loop that runs them: reading
// a snapshot request, the cooldown of full answers, when the cached snapshot file is reused or
// refreshed, the checks on a chunk's announcement, and the reassembly of chunked snapshots.
// Nothing here reads a clock: the loop hands in the time of its pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "network/snapshot_puller.h"
#include "network/sync_records.h"
#include "rpc/rpc_state.h"

namespace orvane::node {

using SnapshotTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kSnapshotServeCooldown{60};
inline constexpr std::chrono::seconds kCacheWarmPacing{60};
inline constexpr std::chrono::seconds kCacheMaxAge{600};
inline constexpr std::uint64_t kCacheMaxLagBlocks = 2000;
// Below this height a node neither serves nor caches a snapshot.
inline constexpr std::uint64_t kMinSnapshotServeHeight = 100;

inline constexpr std::uint64_t kChunkBytes = 1'048'576;
inline constexpr std::uint32_t kMaxSnapshotChunks = 5120;
inline constexpr std::uint64_t kMaxAnnouncedSnapshotBytes = 4'294'967'296ULL;
inline constexpr std::uint64_t kMaxChunkDataBytes = 1'114'112;
// An assembly that gets no new chunk for this long is dropped.
inline constexpr std::chrono::seconds kAssemblyStallTimeout{120};
// Snapshot heights reassembled at once, and the bytes their announcements may add up to: the
// chunks wait in memory, so this is far below what an announcement may claim.
inline constexpr std::size_t kMaxAssemblies = 2;
inline constexpr std::uint64_t kMaxAssemblyBytes = network::kMaxSnapshotAssemblyBytes;
// How long the peers a snapshot request went to may answer it. The request duty asks again
// every 30 s while an assembly is partial, which renews it.
inline constexpr std::chrono::seconds kSnapshotAskLifetime{120};
// One resume answer per source address in this time: a resume names chunks of up to 1 MiB each.
inline constexpr std::chrono::seconds kResumeServePacing{15};
inline constexpr std::size_t kMaxResumeSources = 256;

// A snapshot this node asked for: the peers the request went to, and the height a resume named
// (0 for a whole snapshot, which may come at any height above the tip). Chunks from anyone else
// are not taken: a chunk nobody asked for would otherwise make the node hold what it claims.
struct SnapshotAsk {
  std::set<std::string> peers;
  std::uint64_t height = 0;
  SnapshotTime at;

  bool admits(const std::string& peer, std::uint64_t snapshot_height, SnapshotTime now) const {
    return now - at < kSnapshotAskLifetime && peers.contains(peer) &&
           (height == 0 || height == snapshot_height);
  }
};

// A snapshot request as a peer sent it, read as far as the bytes go: a short payload gives 0
// heights and only the whole indices present. Never fails.
struct SnapshotRequest {
  std::uint64_t requester_height = 0;
  std::uint64_t resume_height = 0;
  std::vector<std::uint32_t> missing_chunks;

  // Asks again for chunks of one snapshot; everything else is a full request.
  bool is_resume() const { return resume_height != 0 && !missing_chunks.empty(); }
  static SnapshotRequest read(core::ByteSpan payload);
};

// What to do with a full request.
struct FullRequestVerdict {
  enum class Kind { Serve, Throttled, Ignored } kind = Kind::Ignored;
  std::uint64_t seconds_left = 0;  // with Throttled
  // With Throttled: "Snapshot request from peer throttled (cooldown {}s left)".
  std::string log_text() const;
};
// Throttled within 60 whole seconds of the last full answer; Ignored, leaving the cooldown
// unused, while this node is below the requester or below height 100.
[[nodiscard]] FullRequestVerdict judge_full_request(SnapshotTime now, SnapshotTime last_served,
                                                    std::uint64_t tip,
                                                    std::uint64_t requester_height);

// Whether a full answer may reuse the cache: not above the tip, at most 2000 blocks below it and
// younger than 600 whole seconds.
bool cache_serves(const rpc::CachedSnapshot& cache, std::uint64_t tip, SnapshotTime now);
// Whether the warm duty refreshes the cache now: absent, older than 600 s or more than 2000
// blocks behind, with the tip at 100 or more and 60 whole seconds since the last warm.
bool cache_needs_warm(const std::optional<rpc::CachedSnapshot>& cache, std::uint64_t tip,
                      SnapshotTime now, SnapshotTime last_warm);

// Nothing for a possible announcement; otherwise the warning "Snapshot chunk rejected: bogus
// announcement (chunks={}, total_bytes={}, data={})". Possible: at most 4 GiB in 1 to 5120
// chunks of 1 MiB, the last one not empty, and no chunk data above 1 MiB + 64 KiB.
std::optional<std::string> bogus_announcement(const network::SnapshotChunk& chunk);

// Chunked snapshots being reassembled, one assembly per snapshot height. Each holds only what its
// announcement allows: every chunk but the last exactly 1 MiB, the last exactly the rest, so an
// assembly never holds more than its announced total, and the announced totals of all
// assemblies stay within kMaxAssemblyBytes. A chunk whose announcement differs from its
// height's assembly restarts that assembly (the latest announcement wins); an assembly without
// progress for kAssemblyStallTimeout is dropped.
class SnapshotAssembler {
 public:
  struct Outcome {
    enum class Kind { Ignored, Rejected, Stored, Completed } kind = Kind::Ignored;
    std::string warning;       // with Rejected
    std::uint64_t height = 0;  // with Completed
    core::Bytes bytes;         // with Completed: the whole file
  };

  // A decoded chunk above the tip. Chunks at or below the tip, out of range, duplicated or of
  // the wrong size are ignored; impossible announcements, and those above kMaxAssemblyBytes,
  // rejected with their warning.
  [[nodiscard]] Outcome accept(network::SnapshotChunk chunk, std::uint64_t tip, SnapshotTime now);

  // Drops stalled assemblies and those at or below the tip; gives the heights dropped for stalling.
  std::vector<std::uint64_t> drop_stale(std::uint64_t tip, SnapshotTime now);

  struct Partial {
    std::uint64_t height = 0;
    std::vector<std::uint32_t> missing;  // ascending
  };
  // The partial assembly that progressed last, to resume; nothing when none is partial.
  std::optional<Partial> partial() const;

  std::size_t assemblies() const { return by_height_.size(); }
  std::uint64_t held_bytes() const;

 private:
  struct Assembly {
    std::uint32_t total_chunks = 0;
    std::uint64_t total_bytes = 0;
    std::vector<std::optional<core::Bytes>> slots;
    std::uint32_t received = 0;
    std::uint64_t received_bytes = 0;
    SnapshotTime last_progress;
  };
  std::uint64_t announced_bytes_except(std::uint64_t height) const;

  std::map<std::uint64_t, Assembly> by_height_;
};

}  // namespace orvane::node
