// The snapshot half of the HTTP sync mode. While the main loop wants a snapshot (it raises
// `snapshot_pull_enabled`), the puller asks each sync peer what snapshot it offers and, from a
// peer whose snapshot lies above the local height, downloads it chunk by chunk. Each chunk is
// queued as an encoded SnapshotChunk record, exactly as one received over P2P, for the main
// loop's chunk intake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "network/http_client.h"
#include "network/http_sync.h"
#include "network/pull_queues.h"

namespace orvane::network {

inline constexpr std::uint64_t kMaxOfferedChunks = 100'000;
// The largest snapshot this node assembles from chunks, over P2P or HTTP: it holds the chunks in
// memory until the last one arrives, so a peer's announcement must not size that hold.
inline constexpr std::uint64_t kMaxSnapshotAssemblyBytes = 256ull << 20;
// With this many chunks waiting, the next download first waits once.
inline constexpr std::size_t kChunkBacklog = 64;
inline constexpr int kChunkAttempts = 3;

struct SnapshotPullTimings {
  std::chrono::steady_clock::duration start_delay = std::chrono::seconds(3);
  std::chrono::steady_clock::duration poll_period = std::chrono::seconds(3);
  std::chrono::steady_clock::duration backlog_wait = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration retry_wait = std::chrono::milliseconds(300);
  std::chrono::steady_clock::duration get_bound = kHttpGetBound;
};

struct SnapshotPullSetup {
  std::vector<std::string> peers;  // asked in this order
  std::string token;               // the bearer token every request presents; empty: none
  HeightReader chain_height;
  std::shared_ptr<std::atomic<bool>> snapshot_pull_enabled;  // only the main loop changes it
  std::shared_ptr<std::atomic<bool>> chunk_arrived;          // set after each queued chunk
  std::shared_ptr<ChunkQueue> chunk_queue;
  SnapshotPullTimings timings;
};

// Ends at once without peers; otherwise never. A chunk the queue has no room for waits, one
// backlog wait at a time, until there is room or pulling is switched off.
boost::asio::awaitable<void> http_snapshot_puller(SnapshotPullSetup setup);
// One cycle while pulling is on: every peer's offer, in order, and the pulls worth making.
boost::asio::awaitable<void> http_snapshot_pull_cycle(const SnapshotPullSetup& setup);

// What GET /snapshot/info offers; each member 0 when absent or not a non-negative integer.
struct SnapshotOffer {
  std::uint64_t height = 0;
  std::uint64_t total_chunks = 0;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const SnapshotOffer&, const SnapshotOffer&) = default;
};

SnapshotOffer parse_snapshot_offer(const nlohmann::json& info);

// Worth pulling at local height `local`: 1 to 100,000 chunks, a height above ours, and no more
// bytes than that many chunks of the largest GET answer can carry or this node assembles.
bool offer_worth_pulling(const SnapshotOffer& offer, std::uint64_t local);

// The first x-snapshot-height header as a u64 (optional leading '+'); 0 when missing or invalid.
std::uint64_t snapshot_height_header(const HttpResponse& response);

}  // namespace orvane::network
