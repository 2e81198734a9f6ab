// The snapshot exchange in the main loop: serving peers' requests from a cached snapshot file,
// keeping that cache warm for the HTTP snapshot endpoints, asking peers for a snapshot while the
// node is cold, stalled or far behind, and reassembling and installing what arrives.
#include <algorithm>

#include "network/sync_records.h"
#include "node/daemon/detail/loop_math.h"
#include "node/daemon/logging.h"
#include "node/daemon/loop_snapshots.h"
#include "node/daemon/main_loop.h"
#include "node/runtime/node_runtime.h"
#include "rpc/rpc_state.h"

namespace orvane::node {

using detail::add_sat;
using detail::sub_sat;
using Kind = network::NetworkEvent::Kind;

namespace {

// A peer's request, read as far as its bytes go: missing fields are 0 and a list cut short
// yields only the whole indices present.
struct SnapshotAsk {
  std::uint64_t requester_height = 0;
  std::uint64_t resume_height = 0;
  std::vector<std::uint32_t> missing_chunks;
};

std::uint64_t read_le(core::ByteSpan bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

SnapshotAsk parse_snapshot_ask(core::ByteSpan bytes) {
  SnapshotAsk ask;
  if (bytes.size() >= 8) ask.requester_height = read_le(bytes, 0, 8);
  if (bytes.size() >= 16) ask.resume_height = read_le(bytes, 8, 8);
  if (bytes.size() < 20) return ask;
  const std::uint64_t n = read_le(bytes, 16, 4);
  const std::uint64_t present = std::min<std::uint64_t>(n, (bytes.size() - 20) / 4);
  ask.missing_chunks.reserve(present);
  for (std::uint64_t i = 0; i < present; ++i) {
    ask.missing_chunks.push_back(static_cast<std::uint32_t>(read_le(bytes, 20 + 4 * i, 4)));
  }
  return ask;
}

struct CacheCopy {
  core::Bytes bytes;
  std::uint64_t height = 0;
};

// The file form of a snapshot, refused when it would be longer than any node accepts.
core::Result<core::Bytes> encode_for_peers(const ChainSnapshot& snapshot) {
  core::Bytes bytes = encode_snapshot_file(snapshot);
  if (bytes.size() > kMaxSnapshotFileBytes) {
    return core::fail(core::CoreError::serialization_error(
        "snapshot file of " + std::to_string(bytes.size()) + " bytes exceeds the 4 GiB limit"));
  }
  return bytes;
}

}  // namespace

bool plausible_announcement(const ChunkAnnouncement& a, std::uint64_t data_length) {
  if (a.total_bytes > kMaxAnnouncedSnapshotBytes) return false;
  if (a.total_chunks < 1 || a.total_chunks > kMaxSnapshotChunks) return false;
  const std::uint64_t chunks = a.total_chunks;
  if ((chunks - 1) * kChunkBytes >= a.total_bytes) return false;
  if (a.total_bytes > chunks * kChunkBytes) return false;
  return data_length <= kMaxChunkData;
}

std::vector<std::uint32_t> SnapshotAssembly::missing() const {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) out.push_back(i);
  }
  return out;
}

void MainLoop::on_snapshot_event(const network::NetworkEvent& event) {
  switch (event.kind) {
    case Kind::SnapshotRequest: return serve_snapshot_request(event);
    case Kind::SnapshotResponse: return on_whole_snapshot(event);
    case Kind::SnapshotChunk: return receive_snapshot_chunk(event.bytes);
    default: return;
  }
}

// --- Serving --------------------------------------------------------------------------------------

void MainLoop::serve_snapshot_request(const network::NetworkEvent& event) {
  const SnapshotAsk ask = parse_snapshot_ask(event.bytes);
  const rpc::Shared<std::optional<rpc::CachedSnapshot>> cache =
      rt().rpc ? rt().rpc->snapshot_cache : nullptr;

  if (ask.resume_height != 0 && !ask.missing_chunks.empty()) {
    if (!cache) {
      daemon_log()->info("Resume request for height {} but cache is {} — ignoring (requester will retry)",
                         ask.resume_height, "empty");
      return;
    }
    cache->read([&](const std::optional<rpc::CachedSnapshot>& cached) {
      if (!cached || cached->height != ask.resume_height) {
        daemon_log()->info(
            "Resume request for height {} but cache is {} — ignoring (requester will retry)",
            ask.resume_height, cached ? std::to_string(cached->height) : std::string("empty"));
        return;
      }
      if (net_) {
        net_->send_snapshot_chunks(cached->bytes, cached->height, event.peer, ask.missing_chunks);
      }
      daemon_log()->info("Served resume: {} missing chunk(s) at height {} -> {}",
                         ask.missing_chunks.size(), cached->height, event.peer);
    });
    return;
  }

  const std::int64_t elapsed = seconds_since(state_.last_snapshot_served);
  const std::int64_t cooldown = kSnapshotServeCooldown.count();
  if (elapsed < cooldown) {
    daemon_log()->info("Snapshot request from peer throttled (cooldown {}s left)", cooldown - elapsed);
    return;
  }
  const std::uint64_t height_now = tip();
  if (height_now < ask.requester_height || height_now < kMinSnapshotHeight) return;
  state_.last_snapshot_served = now_;

  std::optional<CacheCopy> copy;
  if (cache) {
    cache->read([&](const std::optional<rpc::CachedSnapshot>& cached) {
      if (!cached || height_now < cached->height || height_now - cached->height > kCacheMaxLagBlocks) {
        return;
      }
      if (seconds_since(cached->created) > kCacheMaxAgeSecs - 1) return;
      copy = CacheCopy{cached->bytes, cached->height};
    });
  }
  if (!copy) {
    auto snapshot = ops_.export_snapshot();
    if (!snapshot) return;
    auto bytes = encode_for_peers(*snapshot);
    if (!bytes) {
      daemon_log()->warn("Snapshot encode failed: {}", bytes.error().message());
      return;
    }
    copy = CacheCopy{std::move(*bytes), snapshot->height};
    if (cache) cache->set(rpc::CachedSnapshot{copy->bytes, copy->height, now_});
  }
  // The whole snapshot goes back on the requesting connection alone: the other peers did not
  // ask for gigabytes of chunks.
  if (net_ && !event.peer.empty()) {
    net_->send_snapshot_chunks(copy->bytes, copy->height, event.peer, std::nullopt);
    daemon_log()->info("Responded to snapshot request at height {}", copy->height);
  }
}

void MainLoop::warm_snapshot_cache() {
  if (!rt().rpc) return;
  const auto& cache = rt().rpc->snapshot_cache;
  const std::uint64_t height_now = tip();
  const bool stale = cache->read([&](const std::optional<rpc::CachedSnapshot>& cached) {
    return !cached || now_ - cached->created > std::chrono::seconds(kCacheMaxAgeSecs) ||
           add_sat(cached->height, kCacheMaxLagBlocks) < height_now;
  });
  if (!stale || height_now < kMinSnapshotHeight ||
      now_ - state_.last_cache_warm < kCacheWarmEvery) {
    return;
  }
  state_.last_cache_warm = now_;
  auto snapshot = ops_.export_snapshot();
  if (!snapshot) {
    daemon_log()->warn("Snapshot export failed: {}", snapshot.error().message());
    return;
  }
  auto bytes = encode_for_peers(*snapshot);
  if (!bytes) {
    daemon_log()->warn("Snapshot encode failed: {}", bytes.error().message());
    return;
  }
  daemon_log()->info("Snapshot cache warmed at height {} ({} bytes) for HTTP snapshot serving",
                     snapshot->height, bytes->size());
  cache->set(rpc::CachedSnapshot{std::move(*bytes), snapshot->height, now_});
}

// --- Requesting -----------------------------------------------------------------------------------

void MainLoop::drop_stalled_assemblies() {
  auto& assemblies = state_.snapshot_assemblies;
  for (auto it = assemblies.begin(); it != assemblies.end();) {
    const SnapshotAssembly& a = it->second;
    if (now_ - a.last_chunk_at < kAssemblyStallTime) {
      ++it;
      continue;
    }
    daemon_log()->info("Dropping stalled snapshot reassembly at height {} ({} of {} chunk(s), none for {}s)",
                       a.height, a.received, a.total_chunks, seconds_since(a.last_chunk_at));
    it = assemblies.erase(it);
  }
}

void MainLoop::snapshot_request_duty() {
  drop_stalled_assemblies();
  if (rt().snapshot_node || settings_.no_snapshot ||
      now_ - state_.last_snapshot_request < kSnapshotRequestEvery) {
    return;
  }
  const std::uint64_t best = net_ ? net_->sync().best_height : 0;
  const std::uint64_t height_now = tip();
  const bool cold_start = height_now < kColdStartHeight;
  const bool stalled = seconds_since(state_.tip_changed_at) >= kStalledTipSecs;
  const std::uint64_t gap = sub_sat(best, height_now);
  const bool far_behind = gap >= kFarBehindBlocks;
  // The reassembly to resume: the one a chunk reached last.
  const SnapshotAssembly* resume = nullptr;
  for (const auto& [height, a] : state_.snapshot_assemblies) {
    if (a.partial() && (!resume || a.last_chunk_at >= resume->last_chunk_at)) resume = &a;
  }
  const bool partial = resume != nullptr;

  // The HTTP puller is wanted on what the HTTP peer reports as well: a node that syncs over HTTP
  // alone hears no height from the peer-to-peer side.
  if (state_.http_sync_enabled) {
    const std::uint64_t http_best = std::max(best, cells_.http_peer_height->copy());
    const bool http_far_behind = sub_sat(http_best, height_now) >= kFarBehindBlocks;
    cells_.http_snapshot_wanted->store(http_best > height_now &&
                                       (cold_start || stalled || http_far_behind || partial));
  } else {
    cells_.http_snapshot_wanted->store(false);
  }
  const bool active = state_.http_sync_enabled && cells_.http_snapshot_active->load();

  if (partial) {
    if (active) return;
    const std::vector<std::uint32_t> missing = resume->missing();
    if (missing.empty()) return;
    if (net_) net_->request_snapshot(height_now, resume->height, missing);
    state_.last_snapshot_request = now_;
    daemon_log()->info("Requesting {} missing snapshot chunk(s) at height {} (resume)", missing.size(),
                       resume->height);
    return;
  }
  if (best <= height_now || active || !(cold_start || stalled || far_behind)) return;
  if (net_) net_->request_snapshot(height_now, 0, {});
  state_.last_snapshot_request = now_;
  daemon_log()->info(
      "Requesting chain-state snapshot (peer best {}, gap {}, cold_start={} stalled={} far_behind={})",
      best, gap, cold_start, stalled, far_behind);
}

// --- Receiving ------------------------------------------------------------------------------------

void MainLoop::on_whole_snapshot(const network::NetworkEvent& event) {
  if (event.bytes.empty() || rt().snapshot_node) return;
  import_received_snapshot(event.bytes, false);
}

void MainLoop::drain_http_snapshot_inbox() {
  std::vector<core::Bytes> chunks = cells_.http_snapshot_inbox->take(kHttpChunksPerPass);
  for (const auto& chunk : chunks) receive_snapshot_chunk(chunk);
}

void MainLoop::receive_snapshot_chunk(core::ByteSpan bytes) {
  auto decoded = network::decode_snapshot_chunk(bytes);
  if (!decoded) {
    daemon_log()->warn("Snapshot chunk decode failed: {}", decoded.error().text);
    return;
  }
  network::SnapshotChunk& chunk = *decoded;
  if (chunk.snapshot_height <= tip()) return;
  const ChunkAnnouncement announced{chunk.total_chunks, chunk.total_bytes};
  if (!plausible_announcement(announced, chunk.data.size())) {
    daemon_log()->warn("Snapshot chunk rejected: bogus announcement (chunks={}, total_bytes={}, data={})",
                       chunk.total_chunks, chunk.total_bytes, chunk.data.size());
    return;
  }

  auto& assemblies = state_.snapshot_assemblies;
  auto it = assemblies.find(chunk.snapshot_height);
  if (it == assemblies.end() || it->second.announced != announced) {
    // A new height takes the place of the reassembly that has waited longest for a chunk; a new
    // announcement for a height replaces what was collected under the old one.
    if (it == assemblies.end() && assemblies.size() >= kMaxSnapshotAssemblies) {
      auto oldest = std::min_element(assemblies.begin(), assemblies.end(), [](const auto& a, const auto& b) {
        return a.second.last_chunk_at < b.second.last_chunk_at;
      });
      assemblies.erase(oldest);
    }
    SnapshotAssembly fresh;
    fresh.slots.resize(chunk.total_chunks);
    fresh.height = chunk.snapshot_height;
    fresh.total_chunks = chunk.total_chunks;
    fresh.announced = announced;
    fresh.last_chunk_at = now_;
    it = assemblies.insert_or_assign(chunk.snapshot_height, std::move(fresh)).first;
  }
  SnapshotAssembly& a = it->second;
  if (chunk.chunk_index >= a.total_chunks || a.slots[chunk.chunk_index]) return;
  if (chunk.data.size() > a.announced.total_bytes - a.held_bytes) {
    daemon_log()->warn("Snapshot chunk rejected: chunk {} would pass the announced {} bytes at height {}",
                       chunk.chunk_index, a.announced.total_bytes, a.height);
    return;
  }
  a.held_bytes += chunk.data.size();
  a.slots[chunk.chunk_index] = std::move(chunk.data);
  ++a.received;
  a.last_chunk_at = now_;
  if (a.received < a.total_chunks) return;

  SnapshotAssembly done = std::move(a);
  assemblies.erase(it);
  core::Bytes file;
  file.reserve(done.held_bytes);
  for (auto& slot : done.slots) file.insert(file.end(), slot->begin(), slot->end());
  if (file.size() != chunk.total_bytes) {
    daemon_log()->warn("Snapshot reassembly mismatch: got {} bytes, announced {}", file.size(),
                       chunk.total_bytes);
    return;
  }
  if (rt().snapshot_node) return;
  import_received_snapshot(file, true);
}

void MainLoop::import_received_snapshot(core::ByteSpan file, bool chunked) {
  auto snapshot = decode_snapshot_file(file);
  if (!snapshot || snapshot->height <= tip()) return;
  auto imported = ops_.import_snapshot(*snapshot);
  if (!imported) {
    if (chunked) {
      daemon_log()->warn("P2P snapshot (chunked) rejected: {}", imported.error().message());
    } else {
      daemon_log()->warn("P2P snapshot rejected: {}", imported.error().message());
    }
    return;
  }
  ops_.persist_snapshot_column();
  if (net_) {
    network::SyncManager& sync = net_->sync();
    sync.applied_height = snapshot->height;
    sync.best_height = std::max(sync.best_height, snapshot->height);
  }
  if (chunked) {
    daemon_log()->info("Applied P2P snapshot (chunked) at height {}", snapshot->height);
  } else {
    daemon_log()->info("Applied P2P snapshot at height {}", snapshot->height);
  }
}

}  // namespace orvane::node
