/*
 * Holds the rules for serving snapshots to peers and rebuilds snapshots from received chunks. The
 * serving functions decide from the tip, heights and times passed in whether to answer, reuse the
 * cache or refresh it. On the receiving side, SnapshotAssembler::accept() checks a chunk's
 * announcement, makes room for it and joins the parts when the last one arrives. Nothing here
 * reads a clock or takes a lock, so stalls are noticed only when the caller runs drop_stale().
 */
#include "node/daemon/snapshot_exchange.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvane::node {

namespace {

// Little-endian: bytes 01 02 followed by zeros give 513. The caller must have checked that eight
// bytes remain from `at`. Each byte is widened first, because shifting a 32-bit int by 32 or more
// is undefined.
std::uint64_t read_u64(core::ByteSpan bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

std::uint32_t read_u32(core::ByteSpan bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

std::int64_t whole_seconds(SnapshotTime from, SnapshotTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// The data length chunk `index` of an announcement must have.
std::uint64_t expected_chunk_bytes(std::uint32_t index, std::uint32_t total_chunks,
                                   std::uint64_t total_bytes) {
  // Needs index < total_chunks and an announcement that passed bogus_announcement(), or the
  // subtraction below could wrap. If kChunkBytes were 100, 250 bytes in 3 chunks would mean 100,
  // 100 and 50.
  if (index + 1 < total_chunks) return kChunkBytes;
  return total_bytes - static_cast<std::uint64_t>(total_chunks - 1) * kChunkBytes;
}

}  // namespace

SnapshotRequest SnapshotRequest::read(core::ByteSpan payload) {
  SnapshotRequest request;
  if (payload.size() >= 8) request.requester_height = read_u64(payload, 0);
  if (payload.size() >= 16) request.resume_height = read_u64(payload, 8);
  if (payload.size() >= 20) {
    // The claimed count is capped by what the payload holds, which bounds both the reserve and the
    // reads: 28 bytes claiming 1000 chunks yield (28 - 20) / 4 = 2.
    const std::uint64_t count =
        std::min<std::uint64_t>(read_u32(payload, 16), (payload.size() - 20) / 4);
    request.missing_chunks.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      request.missing_chunks.push_back(read_u32(payload, 20 + 4 * i));
    }
  }
  return request;
}

std::string FullRequestVerdict::log_text() const {
  return fmt::format("Snapshot request from peer throttled (cooldown {}s left)", seconds_left);
}

FullRequestVerdict judge_full_request(SnapshotTime now, SnapshotTime last_served, std::uint64_t tip,
                                      std::uint64_t requester_height) {
  const std::int64_t elapsed = whole_seconds(last_served, now);
  if (elapsed < kSnapshotServeCooldown.count()) {
    // A last_served later than now gives a negative elapsed, clamped to 0 so that the wait never
    // exceeds the full cooldown. Were the cooldown 30, 12 elapsed seconds would leave 18.
    return {FullRequestVerdict::Kind::Throttled,
            static_cast<std::uint64_t>(kSnapshotServeCooldown.count() -
                                       std::max<std::int64_t>(elapsed, 0))};
  }
  if (tip < requester_height || tip < kMinSnapshotServeHeight)
    return {FullRequestVerdict::Kind::Ignored, 0};
  return {FullRequestVerdict::Kind::Serve, 0};
}

bool cache_serves(const rpc::CachedSnapshot& cache, std::uint64_t tip, SnapshotTime now) {
  // The tip is compared first, as the unsigned difference would wrap for a snapshot above it.
  return tip >= cache.height && tip - cache.height <= kCacheMaxLagBlocks &&
         whole_seconds(cache.created, now) < kCacheMaxAge.count();
}

bool cache_needs_warm(const std::optional<rpc::CachedSnapshot>& cache, std::uint64_t tip,
                      SnapshotTime now, SnapshotTime last_warm) {
  const bool stale =
      !cache || now - cache->created > kCacheMaxAge || cache->height + kCacheMaxLagBlocks < tip;
  return stale && tip >= kMinSnapshotServeHeight &&
         whole_seconds(last_warm, now) >= kCacheWarmPacing.count();
}

std::optional<std::string> bogus_announcement(const network::SnapshotChunk& chunk) {
  const std::uint64_t chunks = chunk.total_chunks;
  // The two products allow one chunk count per size: if kChunkBytes were 100, 250 bytes would need
  // exactly 3 chunks (200 < 250 <= 300), and 0 bytes fit no count. chunks >= 1 must be tested
  // before chunks - 1 is used.
  const bool possible =
      chunk.total_bytes <= kMaxAnnouncedSnapshotBytes && chunks >= 1 &&
      chunks <= kMaxSnapshotChunks && (chunks - 1) * kChunkBytes < chunk.total_bytes &&
      chunk.total_bytes <= chunks * kChunkBytes && chunk.data.size() <= kMaxChunkDataBytes;
  if (possible) return std::nullopt;
  return fmt::format(
      "Snapshot chunk rejected: bogus announcement (chunks={}, total_bytes={}, data={})",
      chunk.total_chunks, chunk.total_bytes, chunk.data.size());
}

std::uint64_t SnapshotAssembler::announced_bytes_except(std::uint64_t height) const {
  std::uint64_t total = 0;
  for (const auto& [h, assembly] : by_height_) {
    if (h != height) total += assembly.total_bytes;
  }
  return total;
}

std::uint64_t SnapshotAssembler::held_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [h, assembly] : by_height_) total += assembly.received_bytes;
  return total;
}

SnapshotAssembler::Outcome SnapshotAssembler::accept(network::SnapshotChunk chunk,
                                                     std::uint64_t tip, SnapshotTime now) {
  using Kind = Outcome::Kind;
  if (chunk.snapshot_height <= tip) return {};
  if (auto warning = bogus_announcement(chunk)) return {Kind::Rejected, std::move(*warning), 0, {}};
  if (chunk.total_bytes > kMaxAssemblyBytes) {
    return {
        Kind::Rejected,
        fmt::format("Snapshot chunk rejected: {} bytes announced, above this node's limit of {}",
                    chunk.total_bytes, kMaxAssemblyBytes),
        0,
        {}};
  }
  // These chunks are dropped without a warning. The index is tested first, since
  // expected_chunk_bytes() and the slot access further down rely on it.
  if (chunk.chunk_index >= chunk.total_chunks ||
      chunk.data.size() !=
          expected_chunk_bytes(chunk.chunk_index, chunk.total_chunks, chunk.total_bytes)) {
    return {};
  }

  auto found = by_height_.find(chunk.snapshot_height);
  // Different totals for a known height mean another snapshot, whose parts cannot be mixed with
  // those held, so the old assembly is thrown away.
  const bool restart =
      found != by_height_.end() && (found->second.total_chunks != chunk.total_chunks ||
                                    found->second.total_bytes != chunk.total_bytes);
  if (found == by_height_.end() || restart) {
    if (restart) by_height_.erase(found);
    // Room for this announcement: the assemblies that progressed least recently make way.
    while (
        !by_height_.empty() &&
        (by_height_.size() >= kMaxAssemblies ||
         announced_bytes_except(chunk.snapshot_height) + chunk.total_bytes > kMaxAssemblyBytes)) {
      // The limit counts announced sizes, not received ones, so admitted assemblies cannot outgrow
      // it later. If it were 100 with 60 (the stalest) and 30 announced, a new 50 would evict the
      // 60 and leave 30 + 50 = 80.
      auto stalest =
          std::min_element(by_height_.begin(), by_height_.end(), [](const auto& a, const auto& b) {
            return a.second.last_progress < b.second.last_progress;
          });
      by_height_.erase(stalest);
    }
    Assembly fresh;
    fresh.total_chunks = chunk.total_chunks;
    fresh.total_bytes = chunk.total_bytes;
    fresh.slots.resize(chunk.total_chunks);
    fresh.last_progress = now;
    found = by_height_.emplace(chunk.snapshot_height, std::move(fresh)).first;
  }

  Assembly& assembly = found->second;
  std::optional<core::Bytes>& slot = assembly.slots[chunk.chunk_index];
  // A repeated chunk neither replaces the first copy nor refreshes last_progress, so resending it
  // does not put off the stall timeout.
  if (slot) return {};
  assembly.received_bytes += chunk.data.size();
  slot = std::move(chunk.data);
  ++assembly.received;
  assembly.last_progress = now;
  if (assembly.received < assembly.total_chunks) return {Kind::Stored, {}, 0, {}};

  // Only a slot's first fill raises `received`, so reaching total_chunks means every slot holds
  // data and can be dereferenced. Height and bytes must be copied out before the erase destroys
  // the assembly.
  Outcome done{Kind::Completed, {}, 0, {}};
  done.height = found->first;
  done.bytes.reserve(assembly.total_bytes);
  for (const auto& part : assembly.slots)
    done.bytes.insert(done.bytes.end(), part->begin(), part->end());
  by_height_.erase(found);
  return done;
}

std::vector<std::uint64_t> SnapshotAssembler::drop_stale(std::uint64_t tip, SnapshotTime now) {
  std::vector<std::uint64_t> stalled;
  for (auto it = by_height_.begin(); it != by_height_.end();) {
    const bool below = it->first <= tip;
    const bool stuck = now - it->second.last_progress >= kAssemblyStallTimeout;
    // Assemblies the tip has caught up with go unreported, even if they also stalled; the caller
    // hears only of those stalled above the tip.
    if (stuck && !below) stalled.push_back(it->first);
    it = below || stuck ? by_height_.erase(it) : std::next(it);
  }
  return stalled;
}

std::optional<SnapshotAssembler::Partial> SnapshotAssembler::partial() const {
  const Assembly* latest = nullptr;
  std::uint64_t height = 0;
  for (const auto& [h, assembly] : by_height_) {
    if (assembly.received == 0 || assembly.received >= assembly.total_chunks) continue;
    // With >=, the later assembly in iteration order wins a tie.
    if (latest == nullptr || assembly.last_progress >= latest->last_progress) {
      latest = &assembly;
      height = h;
    }
  }
  if (latest == nullptr) return std::nullopt;
  Partial partial{height, {}};
  for (std::uint32_t i = 0; i < latest->total_chunks; ++i) {
    if (!latest->slots[i]) partial.missing.push_back(i);
  }
  return partial;
}

}  // namespace orvane::node
