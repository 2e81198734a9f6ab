/*
 * Runs a coroutine that polls HTTP peers for snapshots and feeds their chunks to the main loop.
 * http_snapshot_puller sleeps, checks the shared switch and runs one cycle; the cycle reads each
 * peer's offer, filters it and hands a good one to pull_snapshot, which fetches chunks in index
 * order and passes them to queue_chunk. The switch is read again before each chunk and whenever
 * the queue is full, so turning it off ends the cycle at the next such check. Chunks already
 * queued by then stay in the queue.
 */
#include "network/snapshot_puller.h"

#include <charconv>

#include <fmt/format.h>

#include "core/codec/codec.h"
#include "core/codec/json_text.h"
#include "network/detail/log.h"
#include "network/detail/pacing.h"
#include "network/sync_records.h"

namespace orvane::network {
namespace {

namespace asio = boost::asio;

// AllQueued and PeerAbandoned both let the cycle go on to the next peer; CycleAbandoned ends it.
enum class PullEnd { AllQueued, PeerAbandoned, CycleAbandoned };

bool pulling(const SnapshotPullSetup& setup) { return setup.snapshot_pull_enabled->load(); }

// Queues one encoded chunk, waiting for room while pulling stays switched on.
asio::awaitable<bool> queue_chunk(const SnapshotPullSetup& setup, core::Bytes encoded) {
  // The push is tried before the switch is read, so a chunk already downloaded still goes in if
  // there is room, even when pulling has just been turned off.
  while (!setup.chunk_queue->try_push(encoded)) {
    if (!pulling(setup)) co_return false;
    co_await detail::pause(setup.timings.backlog_wait);
  }
  // Raised after the push; the other way round, a reader could see the flag before the chunk is
  // there.
  setup.chunk_arrived->store(true);
  co_return true;
}

asio::awaitable<PullEnd> pull_snapshot(const SnapshotPullSetup& setup, const std::string& peer,
                                       const SnapshotOffer& offer) {
  auto log = http_sync_log();
  for (std::uint64_t i = 0; i < offer.total_chunks; ++i) {
    if (!pulling(setup)) co_return PullEnd::CycleAbandoned;
    // A single wait, not a loop: it slows the download when the backlog is long, while the queue's
    // own limit is enforced by try_push in queue_chunk.
    if (setup.chunk_queue->size() >= kChunkBacklog)
      co_await detail::pause(setup.timings.backlog_wait);
    bool queued = false;
    // Attempts 0, 1 and 2, with a retry wait after each failure, the last one included. A chunk
    // that fails three times gives up the peer, since a snapshot with a gap is of no use.
    for (int attempt = 0; attempt < kChunkAttempts && !queued; ++attempt) {
      std::string path = fmt::format("/snapshot/chunk?i={}", i);
      auto answer = co_await http_get_with_timeout(peer, std::move(path), setup.token,
                                                   setup.timings.get_bound);
      if (!answer) {
        log->debug("http-snapshot: chunk {} from {} failed (attempt {}): {}", i, peer, attempt,
                   answer.error().text);
      } else if (answer->status != 200) {
        log->debug("http-snapshot: chunk {} from {} status {} (attempt {})", i, peer,
                   answer->status, attempt);
      } else {
        // A missing or malformed header reads as 0, which never matches: an accepted offer lies
        // above the local height and so is at least 1. A mismatch is not retried, because chunks
        // of two snapshots must not be mixed.
        const std::uint64_t height = snapshot_height_header(*answer);
        if (height != offer.height) {
          log->warn("http-snapshot: chunk {} height {} != info height {} — restarting pull", i,
                    height, offer.height);
          co_return PullEnd::PeerAbandoned;
        }
        // The casts to 32 bits lose nothing, as offer_worth_pulling caps total_chunks at 100,000
        // and i stays below it.
        SnapshotChunk chunk{height, static_cast<std::uint32_t>(offer.total_chunks),
                            static_cast<std::uint32_t>(i), offer.total_bytes,
                            std::move(answer->body)};
        core::Bytes encoded = core::to_bytes(chunk);
        const bool room = co_await queue_chunk(setup, std::move(encoded));
        if (!room) co_return PullEnd::CycleAbandoned;
        queued = true;
        // Skips the retry wait; queued then ends the attempt loop.
        continue;
      }
      co_await detail::pause(setup.timings.retry_wait);
    }
    if (!queued) co_return PullEnd::PeerAbandoned;
  }
  log->info("http-snapshot: pulled all {} chunk(s) from {}", offer.total_chunks, peer);
  co_return PullEnd::AllQueued;
}

}  // namespace

asio::awaitable<void> http_snapshot_pull_cycle(const SnapshotPullSetup& setup) {
  auto log = http_sync_log();
  // Read once, so each peer's offer in this cycle is compared with the same height, even after a
  // pull.
  const std::uint64_t local = setup.chain_height();
  for (const std::string& peer : setup.peers) {
    // Arguments of a co_await are named locals: g++ 12 mishandles literals and temporaries there.
    std::string path = "/snapshot/info";
    auto answer =
        co_await http_get_with_timeout(peer, std::move(path), setup.token, setup.timings.get_bound);
    if (!answer) {
      log->debug("http-snapshot: info from {} failed: {}", peer, answer.error().text);
      continue;
    }
    if (answer->status != 200) {
      log->debug("http-snapshot: info from {} status {}", peer, answer->status);
      continue;
    }
    const std::string body(answer->body.begin(), answer->body.end());
    auto info = core::parse_json_text(body);
    if (!info) {
      log->debug("http-snapshot: info parse failed from {}: {}", peer, info.error().message());
      continue;
    }
    const SnapshotOffer offer = parse_snapshot_offer(*info);
    if (!offer_worth_pulling(offer, local)) continue;
    log->info("http-snapshot: peer {} offers height {} ({} chunks), local {} — pulling", peer,
              offer.height, offer.total_chunks, local);
    const PullEnd end = co_await pull_snapshot(setup, peer, offer);
    if (end == PullEnd::CycleAbandoned) co_return;
  }
}

SnapshotOffer parse_snapshot_offer(const nlohmann::json& info) {
  SnapshotOffer offer;
  // The default offer has zero chunks, which offer_worth_pulling refuses, so a reply that is no
  // object is simply passed over.
  if (!info.is_object()) return offer;
  auto member = [&](const char* name) -> std::uint64_t {
    auto it = info.find(name);
    return it == info.end() ? 0 : reported_height(*it);
  };
  offer.height = member("height");
  offer.total_chunks = member("totalChunks");
  offer.total_bytes = member("totalBytes");
  return offer;
}

bool offer_worth_pulling(const SnapshotOffer& offer, std::uint64_t local) {
  // Checked first, which also bounds the product below. At local height 500 an offer of 500 is
  // refused and 501 can pass.
  if (offer.total_chunks < 1 || offer.total_chunks > kMaxOfferedChunks) return false;
  if (offer.height <= local) return false;
  // A size no chunk list of that length could carry is refused before anything is pulled or
  // sized by it; the chunk records pass it on to the intake.
  // Nor is a snapshot larger than this node would assemble.
  return offer.total_bytes <= offer.total_chunks * kMaxHttpGetResponse &&
         offer.total_bytes <= kMaxSnapshotAssemblyBytes;
}

std::uint64_t snapshot_height_header(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    // Matches the lower-case spelling only. The first match decides: if its value is invalid the
    // result is 0, and later headers are not tried.
    if (name != "x-snapshot-height") continue;
    std::string_view digits = value;
    // std::from_chars accepts no plus sign, so one is dropped. "+12" gives 12, while "++12",
    // "12a", "-5", an empty value or one beyond 64 bits gives 0.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t height = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), height);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return height;
  }
  return 0;
}

// Takes the setup by value so that it lives in this coroutine's frame; the nested coroutines hold
// references to it across their waits.
asio::awaitable<void> http_snapshot_puller(SnapshotPullSetup setup) {
  if (setup.peers.empty()) co_return;
  http_sync_log()->info("HTTP snapshot puller started for peers: {}", quoted_list(setup.peers));
  co_await detail::pause(setup.timings.start_delay);
  for (;;) {
    // Waiting comes before the switch is read, so the loop does not spin while pulling is off.
    // With the default timings the first cycle can start after 3 + 3 = 6 seconds.
    co_await detail::pause(setup.timings.poll_period);
    if (!pulling(setup)) continue;
    co_await http_snapshot_pull_cycle(setup);
  }
}

}  // namespace orvane::network
