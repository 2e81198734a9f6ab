/*
 * Plans block downloads and tracks their progress towards a target height. start_sync opens a
 * download, the request methods propose ranges while it runs, and on_blocks_received moves the
 * cursor until it reaches the target. Apart from the constructor no method here sets
 * applied_height; the owner must keep it current, since the ranges and the cursor's limit are
 * measured from it.
 */
#include "network/sync_manager.h"

#include <algorithm>
#include <limits>

#include "network/detail/log.h"

namespace orvane::network {
namespace {

constexpr std::uint64_t kRequestSteps[] = {100, 50, 20, 10};
constexpr std::uint64_t kWindowFactor = 4;
constexpr std::size_t kAverageSampleLimit = 64;

// Plain unsigned subtraction would wrap: 50 minus 100 must give 0 here, not a huge height.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

SyncManager::SyncManager(std::uint64_t height)
    : applied_height(height), best_height(height), stall_height(height) {}

void SyncManager::start_sync(std::uint64_t new_target) {
  if (applied_height >= new_target) return;
  state = State::Started;
  cursor = applied_height;
  // Forgets what was asked before, so pipelined requests begin again at applied_height + 1.
  requested_to = applied_height;
  target = new_target;
  best_height = new_target;
  sync_log()->info("Started sync: local={}, target={}", applied_height, new_target);
}

std::uint64_t SyncManager::request_count() const {
  // At an average of 65,536 bytes, 100 blocks fit the budget. At 1,000,000 bytes 100 do not, but
  // 50 do. Above 6,291,456 bytes even 10 fail and the answer is 1.
  const double size = std::max(avg_block_size, 1.0);
  for (std::uint64_t step : kRequestSteps) {
    if (step <= batch_size &&
        static_cast<double>(step) * size <= static_cast<double>(kSyncRequestBudget)) {
      return step;
    }
  }
  return 1;
}

std::optional<BlockSyncRequest> SyncManager::next_request() const {
  if (!syncing()) return std::nullopt;
  const std::uint64_t count = request_count();
  // Steps back one request from the cursor, but not below what is applied. With cursor 500,
  // applied_height 200, target 1000 and count 100 the range is 401 to 500.
  const std::uint64_t base = std::max(minus_or_zero(cursor, count), applied_height);
  if (base >= target) return std::nullopt;
  return BlockSyncRequest{base + 1, std::min(target - base, count)};
}

std::optional<BlockSyncRequest> SyncManager::next_pipelined_request(std::uint64_t batches) const {
  if (!syncing()) return std::nullopt;
  const std::uint64_t base = std::max(requested_to, applied_height);
  if (base >= target) return std::nullopt;
  const std::uint64_t count = std::min(request_count(), target - base);
  const std::uint64_t window = request_count() * batches;
  // With 4 batches of 100 and nothing applied, a base of 300 still gives 301 to 400, but a base of
  // 400 gives nothing. The first test keeps the sum in the second from wrapping. The caller must
  // report the range to note_requested, or the next call returns it again.
  if (base - applied_height > window || base - applied_height + count > window) return std::nullopt;
  return BlockSyncRequest{base + 1, count};
}

void SyncManager::note_requested(const BlockSyncRequest& request) {
  if (request.count == 0) return;
  const std::uint64_t last = request.start_height + (request.count - 1);
  // If the last height wraps past 64 bits, the mark goes to the maximum and pipelining stops.
  // Otherwise it never moves back, so repeated ranges do no harm.
  requested_to = last < request.start_height ? std::numeric_limits<std::uint64_t>::max()
                                             : std::max(requested_to, last);
}

bool SyncManager::on_blocks_received(std::span<const core::Block> blocks) {
  if (blocks.empty()) return false;
  for (const auto& block : blocks.first(std::min(blocks.size(), kAverageSampleLimit))) {
    const double s = static_cast<double>(block.encoded_size());
    // A moving average, updated even when no download runs: from 65,536, a block of 165,536 bytes
    // gives 16,553.6 + 58,982.4 = 75,536.
    avg_block_size = avg_block_size <= 0.0 ? s : 0.1 * s + 0.9 * avg_block_size;
  }
  if (!syncing()) return false;
  const std::uint64_t h = blocks.back().header.height;
  const std::uint64_t window = kWindowFactor * batch_size;
  const std::uint64_t low = std::max(minus_or_zero(cursor, window), applied_height);
  // The cursor never falls back, and a response moves it no further than applied_height plus the
  // window. With cursor 500, applied_height 300 and a window of 400, a last block at 5000 moves it
  // to 700.
  const std::uint64_t advanced = std::max(cursor, std::min(h, low + window));
  downloaded_blocks += blocks.size();
  if (advanced < target) {
    state = State::Downloading;
    cursor = advanced;
  } else {
    state = State::Complete;
    sync_log()->info("Block sync complete: {} blocks downloaded", downloaded_blocks);
  }
  return true;
}

void SyncManager::raise_high_water(std::uint64_t height) {
  if (syncing()) target = std::max(target, height);
}

void SyncManager::set_peer_height(const std::string& peer, std::uint64_t height) {
  peer_heights[peer] = height;
  best_height = std::max(best_height, applied_height);
  for (const auto& [_, h] : peer_heights) best_height = std::max(best_height, h);
}

void SyncManager::remove_peer(const std::string& peer) {
  peer_heights.erase(peer);
  // Starts over from the applied height so that the best height can fall when the highest peer
  // leaves; set_peer_height only raises it.
  best_height = applied_height;
  for (const auto& [_, h] : peer_heights) best_height = std::max(best_height, h);
}

void SyncManager::reset() {
  state = State::Idle;
  best_height = std::max(best_height, applied_height);
  downloaded_blocks = 0;
}

}  // namespace orvane::network
