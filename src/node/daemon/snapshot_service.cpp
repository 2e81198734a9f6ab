/*
 * Runs both directions of the snapshot exchange for the main loop. Outgoing, requests are answered
 * from the cached file in the RPC state, which a full request or the warm duty replaces with a
 * fresh export. Incoming, the request duty records whom it asked, peer chunks are checked against
 * that record, HTTP chunks skip it, and both feed one assembler. A completed file and a snapshot
 * that arrives whole end in the same install step, which raises the tip the other decisions
 * compare with. Pacing state lives in SnapshotExchange and is judged by the caller's `now`.
 */
#include "node/daemon/snapshot_service.h"

#include <fmt/format.h>

#include "node/daemon/logging.h"
#include "node/runtime/network_port.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_file.h"
#include "node/runtime/snapshot_transfer.h"
#include "rpc/rpc_state.h"

namespace orvane::node {

namespace {

using namespace std::chrono_literals;

// Measured from last_request, which moves only when a request is made: a pass that finds nothing
// to ask for leaves the duty due again on the next pass.
constexpr auto kRequestPacing = 30s;
constexpr auto kStallBeforeRequest = 600s;
// Inclusive: with the tip at 50,000 a best height of 60,000 counts as far behind, 59,999 does not.
constexpr std::uint64_t kFarBehindBlocks = 10'000;

// A fresh snapshot of the runtime's state in its file form, or the export's error text.
std::expected<rpc::CachedSnapshot, std::string> export_file(const NodeRuntime& runtime,
                                                            SnapshotTime now) {
  auto snapshot = export_snapshot_file(runtime);
  if (!snapshot) return std::unexpected(snapshot.error().message());
  return rpc::CachedSnapshot{std::move(snapshot->file), snapshot->height, now};
}

// The address part of a connection key ("1.2.3.4" of "1.2.3.4:5000", "[::1]" of "[::1]:5000"):
// what a peer keeps when it reconnects from another port.
std::string source_address(const std::string& peer) {
  const std::size_t colon = peer.rfind(':');
  // A ']' after the last colon means that colon belongs to a bracketed address without a port.
  // "[::1]" has its last colon at index 2 and the bracket at 4, so it is kept whole; "[::1]:5000"
  // is cut at index 5.
  if (colon == std::string::npos || peer.find(']', colon) != std::string::npos) return peer;
  return peer.substr(0, colon);
}

// Whether a resume from this peer may be served now; notes it when so.
bool take_resume_turn(SnapshotExchange& exchange, const std::string& peer, SnapshotTime now) {
  auto& served = exchange.resumes_served;
  const std::string source = source_address(peer);
  auto it = served.find(source);
  // A refusal leaves the stored time alone, so asking too early does not lengthen the wait: served
  // at 0 s, refused at 14 s, served again at 15 s.
  if (it != served.end() && now - it->second < kResumeServePacing) return false;
  // Only a new source needs room, since a known one overwrites its entry. Expired entries are
  // swept just when the table is full.
  if (it == served.end() && served.size() >= kMaxResumeSources) {
    std::erase_if(served,
                  [&](const auto& entry) { return now - entry.second >= kResumeServePacing; });
    // With 256 sources still inside their pacing the new one is refused. Evicting one instead
    // would forget its pacing and let it be served again early.
    if (served.size() >= kMaxResumeSources) return false;
  }
  served[source] = now;
  return true;
}

// Notes whom a request went to: only they may answer it.
void ask(SnapshotExchange& exchange, std::vector<std::string> peers, std::uint64_t height,
         SnapshotTime now) {
  // Replaces the earlier ask entirely: peers missing from the new list lose their admission, and
  // an empty list admits nobody.
  exchange.asked = SnapshotAsk{std::set<std::string>(peers.begin(), peers.end()), height, now};
}

// Installs a decoded snapshot above the tip; the warning prefix names where it came from.
void install(NodeRuntime& runtime, SnapshotNetwork* network, core::ByteSpan file,
             std::string_view source, std::string_view applied_text) {
  auto snapshot = read_snapshot_for_import(core::Bytes(file.begin(), file.end()));
  if (!snapshot) return;
  const std::uint64_t height = snapshot->record().height;
  // The tip may have passed this height while the snapshot was travelling; an equal height is
  // dropped too, without a warning.
  if (height <= runtime.height) return;
  if (auto imported = import_snapshot(runtime, *snapshot); !imported) {
    daemon_log()->warn("{} rejected: {}", source, imported.error().message());
    return;
  }
  // Reached only after a successful import, so a rejected file neither persists the column nor
  // moves the sync heights.
  persist_snapshot_column(runtime);
  if (network) network->note_snapshot_installed(height);
  daemon_log()->info("{} at height {}", applied_text, height);
}

}  // namespace

void HandleSnapshotNetwork::send_snapshot_chunks(
    core::ByteSpan file, std::uint64_t height, const std::string& peer,
    const std::optional<std::vector<std::uint32_t>>& indices) {
  handle_.send_snapshot_chunks(file, height, peer, indices);
}

std::vector<std::string> connected_peers(const network::NetworkHandle& handle) {
  std::vector<std::string> peers;
  if (handle.p2p) {
    for (const auto& [peer, sender] : handle.p2p->peers) peers.push_back(peer);
  }
  return peers;
}

std::vector<std::string> HandleSnapshotNetwork::request_snapshot(
    std::uint64_t requester_height, std::uint64_t resume_height,
    const std::vector<std::uint32_t>& missing) {
  handle_.request_snapshot(requester_height, resume_height, missing);
  // The peer table as it stands just after the request is handed over, not a report of deliveries.
  return connected_peers(handle_);
}

void HandleSnapshotNetwork::note_snapshot_installed(std::uint64_t height) {
  handle_.sync.applied_height = height;
  // Never lowers the best height: with 900 known and a snapshot installed at 800 it stays 900, so
  // the request duty still sees the gap of 100.
  handle_.sync.best_height = std::max(handle_.sync.best_height, height);
}

SnapshotExchange SnapshotExchange::at_entry(SnapshotTime now) {
  SnapshotExchange exchange;
  // Each clock starts one second beyond its interval of 60, 60 and 30 s. A default time point
  // would not do, as the steady clock's epoch is unspecified.
  exchange.last_served = now - 61s;
  exchange.last_cache_warm = now - 61s;
  exchange.last_request = now - 31s;
  return exchange;
}

void serve_snapshot_request(NodeRuntime& runtime, SnapshotNetwork* network,
                            SnapshotExchange& exchange, const std::string& peer,
                            core::ByteSpan payload, SnapshotTime now) {
  auto log = daemon_log();
  const SnapshotRequest request = SnapshotRequest::read(payload);
  const auto& cache = runtime.rpc->snapshot_cache;
  if (request.is_resume()) {
    cache->read([&](const std::optional<rpc::CachedSnapshot>& cached) {
      // The height must match exactly, because the requester assembles chunks per height: a resume
      // for 5000 gets nothing from a cache at 5400.
      if (!cached || cached->height != request.resume_height) {
        log->info("Resume request for height {} but cache is {} — ignoring (requester will retry)",
                  request.resume_height,
                  cached ? std::to_string(cached->height) : std::string("empty"));
        return;
      }
      // Taken only after the height matched, so a resume the cache cannot answer does not use up
      // the source's turn.
      if (!take_resume_turn(exchange, peer, now)) {
        log->debug("Resume request from {} within {}s of the last one — ignoring", peer,
                   kResumeServePacing.count());
        return;
      }
      // The network sends each chunk the file has once, however often the list names it.
      if (network)
        network->send_snapshot_chunks(cached->bytes, cached->height, peer, request.missing_chunks);
      log->info("Served resume: {} missing chunk(s) at height {} -> {}",
                request.missing_chunks.size(), cached->height, peer);
    });
    return;
  }

  const FullRequestVerdict verdict =
      judge_full_request(now, exchange.last_served, runtime.height, request.requester_height);
  if (verdict.kind == FullRequestVerdict::Kind::Throttled) log->info("{}", verdict.log_text());
  if (verdict.kind != FullRequestVerdict::Kind::Serve) return;
  // Set before the export, so a failed export also spends the cooldown and the next request does
  // not start another at once.
  exchange.last_served = now;

  std::optional<rpc::CachedSnapshot> answer =
      cache->read([&](const std::optional<rpc::CachedSnapshot>& cached) {
        // Returns a copy, so the answer stays valid after the read ends, even if the cache is
        // replaced.
        return cached && cache_serves(*cached, runtime.height, now) ? cached : std::nullopt;
      });
  if (!answer) {
    auto fresh = export_file(runtime, now);
    if (!fresh) return;
    answer = std::move(*fresh);
    cache->set(answer);
  }
  // The answer goes to the peer that asked: every other peer would otherwise receive the whole
  // snapshot whenever anyone asks.
  if (network) {
    network->send_snapshot_chunks(answer->bytes, answer->height, peer, std::nullopt);
    log->info("Responded to snapshot request at height {}", answer->height);
  }
}

void warm_snapshot_cache(NodeRuntime& runtime, SnapshotExchange& exchange, SnapshotTime now) {
  const auto& cache = runtime.rpc->snapshot_cache;
  const bool due = cache->read([&](const std::optional<rpc::CachedSnapshot>& cached) {
    return cache_needs_warm(cached, runtime.height, now, exchange.last_cache_warm);
  });
  if (!due) return;
  auto fresh = export_file(runtime, now);
  if (!fresh) {
    daemon_log()->warn("Snapshot export failed: {}", fresh.error());
  } else {
    daemon_log()->info("Snapshot cache warmed at height {} ({} bytes) for HTTP snapshot serving",
                       fresh->height, fresh->bytes.size());
    cache->set(std::move(*fresh));
  }
  // Also set after a failure, which spaces retries of a failing export by the warm pacing instead
  // of repeating it every pass.
  exchange.last_cache_warm = now;
}

void snapshot_request_duty(NodeRuntime& runtime, SnapshotNetwork* network,
                           SnapshotExchange& exchange, const SnapshotWish& wish, SnapshotTime now) {
  // Leaving here also keeps the HTTP wish at its last value and stalled assemblies in place.
  if (runtime.snapshot_node || wish.no_snapshot || now - exchange.last_request < kRequestPacing)
    return;
  auto log = daemon_log();
  // Must come before partial() below, or a stalled assembly would be resumed.
  for (std::uint64_t height : exchange.assembler.drop_stale(runtime.height, now)) {
    log->info("Snapshot reassembly at height {} stalled; dropped", height);
  }
  const std::uint64_t best = network ? network->best_height() : 0;
  const std::uint64_t tip = runtime.height;
  const bool cold_start = tip < kMinSnapshotServeHeight;
  const bool stalled = now - wish.tip_changed_at >= kStallBeforeRequest;
  // Heights are unsigned: best 90 against tip 100 would wrap to a huge gap and look far behind, so
  // it counts as 0.
  const std::uint64_t gap = best > tip ? best - tip : 0;
  const bool far_behind = gap >= kFarBehindBlocks;
  const auto partial = exchange.assembler.partial();

  if (wish.http_snapshot_wanted) {
    wish.http_snapshot_wanted->store(wish.http_sync_enabled && best > tip &&
                                     (cold_start || stalled || far_behind || partial.has_value()));
  }
  const bool active =
      wish.http_sync_enabled && wish.http_snapshot_active && wish.http_snapshot_active->load();
  // A partial assembly ends the duty whether or not a resume goes out. A full request here would
  // replace the ask and invite chunks of another height.
  if (partial) {
    if (!active && !partial->missing.empty()) {
      if (network)
        ask(exchange, network->request_snapshot(tip, partial->height, partial->missing),
            partial->height, now);
      exchange.last_request = now;
      log->info("Requesting {} missing snapshot chunk(s) at height {} (resume)",
                partial->missing.size(), partial->height);
    }
    return;
  }
  // With tip 50 and best 60 the cold start alone is enough; with tip 5000 and best 5010 the node
  // asks only once its tip has stood still for 600 s.
  if (best > tip && !active && (cold_start || stalled || far_behind)) {
    if (network) ask(exchange, network->request_snapshot(tip, 0, {}), 0, now);
    exchange.last_request = now;
    log->info(
        "Requesting chain-state snapshot (peer best {}, gap {}, cold_start={} stalled={} far_behind={})",
        best, gap, cold_start, stalled, far_behind);
  }
}

void receive_whole_snapshot(NodeRuntime& runtime, SnapshotNetwork* network,
                            core::ByteSpan payload) {
  if (payload.empty() || runtime.snapshot_node) return;
  install(runtime, network, payload, "P2P snapshot", "Applied P2P snapshot");
}

namespace {

void take_chunk(NodeRuntime& runtime, SnapshotNetwork* network, SnapshotExchange& exchange,
                network::SnapshotChunk chunk, SnapshotTime now) {
  // The assembler takes the chunk even on a snapshot node; only the install is withheld there.
  auto outcome = exchange.assembler.accept(std::move(chunk), runtime.height, now);
  using Kind = SnapshotAssembler::Outcome::Kind;
  if (outcome.kind == Kind::Rejected) daemon_log()->warn("{}", outcome.warning);
  if (outcome.kind != Kind::Completed || runtime.snapshot_node) return;
  install(runtime, network, outcome.bytes, "P2P snapshot (chunked)",
          "Applied P2P snapshot (chunked)");
  // After an install the tip is higher, so assemblies it has overtaken are freed now instead of
  // waiting for the next request duty.
  exchange.assembler.drop_stale(runtime.height, now);
}

std::optional<network::SnapshotChunk> decoded_chunk(core::ByteSpan encoded) {
  auto chunk = network::decode_snapshot_chunk(encoded);
  if (!chunk) {
    daemon_log()->warn("Snapshot chunk decode failed: {}", chunk.error().text);
    return std::nullopt;
  }
  return std::move(*chunk);
}

}  // namespace

void receive_snapshot_chunk(NodeRuntime& runtime, SnapshotNetwork* network,
                            SnapshotExchange& exchange, const std::string& peer,
                            core::ByteSpan encoded, SnapshotTime now) {
  auto chunk = decoded_chunk(encoded);
  if (!chunk) return;
  // Checked after decoding because the height is inside the chunk. After a resume for 7000, a
  // chunk at 7100 is ignored even from an asked peer.
  if (!exchange.asked || !exchange.asked->admits(peer, chunk->snapshot_height, now)) {
    daemon_log()->debug("Snapshot chunk from {} at height {} not asked for; ignored", peer,
                        chunk->snapshot_height);
    return;
  }
  take_chunk(runtime, network, exchange, std::move(*chunk), now);
}

void drain_http_snapshot_inbox(NodeRuntime& runtime, SnapshotNetwork* network,
                               SnapshotExchange& exchange, network::ChunkQueue& inbox,
                               SnapshotTime now) {
  for (const core::Bytes& encoded : inbox.take(kHttpChunksPerPass)) {
    // A chunk that fails to decode is logged and skipped; the rest of the batch still goes in.
    if (auto chunk = decoded_chunk(encoded))
      take_chunk(runtime, network, exchange, std::move(*chunk), now);
  }
}

}  // namespace orvane::node
