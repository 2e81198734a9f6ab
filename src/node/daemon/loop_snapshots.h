// The main loop's side of the snapshot exchange: what it keeps of the chunked snapshots being
// reassembled, and the limits a chunk's announcement is held to before anything is kept for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/base/bytes.h"

namespace orvane::node {

// A snapshot travels in slices of 1 MiB; one carries at most 1 MiB + 64 KiB of data, and a
// snapshot is at most 5120 slices and 4 GiB long.
inline constexpr std::uint64_t kChunkBytes = 1'048'576;
inline constexpr std::uint64_t kMaxChunkData = 1'114'112;
inline constexpr std::uint32_t kMaxSnapshotChunks = 5120;
inline constexpr std::uint64_t kMaxAnnouncedSnapshotBytes = 4'294'967'296ULL;

// Serving and the cache the HTTP snapshot endpoints read.
inline constexpr std::uint64_t kMinSnapshotHeight = 100;
inline constexpr auto kSnapshotServeCooldown = std::chrono::seconds(60);
inline constexpr auto kCacheWarmEvery = std::chrono::seconds(60);
inline constexpr std::int64_t kCacheMaxAgeSecs = 600;
inline constexpr std::uint64_t kCacheMaxLagBlocks = 2000;

// Requesting.
inline constexpr auto kSnapshotRequestEvery = std::chrono::seconds(30);
inline constexpr std::uint64_t kColdStartHeight = 100;
inline constexpr std::int64_t kStalledTipSecs = 600;
inline constexpr std::uint64_t kFarBehindBlocks = 10'000;
inline constexpr std::size_t kHttpChunksPerPass = 50;

// Reassemblies kept at once, one per snapshot height, and how long one may go without a new
// chunk before it is dropped: unauthenticated chunks of several heights cannot then keep each
// other from completing, nor hold memory for good.
inline constexpr std::size_t kMaxSnapshotAssemblies = 2;
inline constexpr auto kAssemblyStallTime = std::chrono::seconds(180);

// What a chunk says of the snapshot it belongs to.
struct ChunkAnnouncement {
  std::uint32_t total_chunks = 0;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const ChunkAnnouncement&, const ChunkAnnouncement&) = default;
};

// Whether a chunk's announcement and data length describe a possible snapshot: at most 4 GiB,
// 1 to 5120 chunks, a total that needs exactly that many 1 MiB slices, and data no longer than
// one chunk may carry.
bool plausible_announcement(const ChunkAnnouncement& announced, std::uint64_t data_length);

// One chunked snapshot being reassembled.
struct SnapshotAssembly {
  std::vector<std::optional<core::Bytes>> slots;  // by chunk index; absent = not yet received
  std::uint64_t height = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t received = 0;
  // Added for the bounds: the announcement the assembly was opened under, the data it holds
  // (never above announced.total_bytes), and when its last chunk arrived.
  ChunkAnnouncement announced;
  std::uint64_t held_bytes = 0;
  std::chrono::steady_clock::time_point last_chunk_at{};

  bool partial() const { return received > 0 && received < total_chunks; }
  // The indices of the empty slots, ascending.
  std::vector<std::uint32_t> missing() const;
};

// The reassemblies by snapshot height.
using SnapshotAssemblies = std::map<std::uint64_t, SnapshotAssembly>;

}  // namespace orvane::node
