#include "network/http_sync.h"

#include <algorithm>
#include <limits>
#include <span>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/codec/debug_text.h"
#include "network/detail/log.h"
#include "network/detail/pacing.h"
#include "network/rpc_result_scan.h"

namespace orvane::network {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

constexpr auto kSinkRetry = std::chrono::milliseconds(10);

int nibble(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `hex`, a part of `buffer`, into the front of `buffer` and returns the decoded length.
// Byte k is written where digit k (or one before it) stood, so no digit is overwritten before it is
// read. Failures word what the hex decoder says.
NetResult<std::size_t> decode_hex_to_front(std::span<std::uint8_t> buffer,
                                           std::span<const std::uint8_t> hex) {
  if (hex.size() % 2 != 0) return net_fail("hex decode failed: Odd number of digits");
  std::uint8_t* out = buffer.data();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      return net_fail(fmt::format("hex decode failed: Invalid character {} at position {}",
                                  core::debug_quote_char(hex[at]), at));
    }
    *out++ = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return hex.size() / 2;
}

void back_off(HttpSyncBackoff& backoff, const std::string& peer, std::chrono::seconds wait) {
  http_sync_log()->warn(
      "http-sync: peer {} refused for its request limit — leaving it alone for {} s", peer,
      wait.count());
  backoff[peer] = std::chrono::steady_clock::now() + wait;
}

// Offers the batch to the sink until it takes it or a poll period has passed: the main loop
// drains the sink as it applies, so room comes back soon while it keeps up.
asio::awaitable<bool> offer_to_sink(const HttpSyncSetup& setup, std::vector<core::Block>& blocks) {
  const auto give_up = std::chrono::steady_clock::now() + setup.timings.poll_period;
  for (;;) {
    if (setup.blocks->try_append(blocks)) {
      if (setup.wake) setup.wake->raise();
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    co_await detail::pause(kSinkRetry);
  }
}

// Waits, when the peer was called kCallsPerPeerWindow times within the last window, until the
// oldest of those calls leaves it; then counts the call about to be made.
asio::awaitable<void> keep_within_calls(HttpSyncPeerMemory& peer) {
  auto now = std::chrono::steady_clock::now();
  while (!peer.calls.empty() && now - peer.calls.front() >= kPeerCallWindow) peer.calls.pop_front();
  if (peer.calls.size() >= kCallsPerPeerWindow) {
    co_await detail::pause(peer.calls.front() + kPeerCallWindow - now);
    peer.calls.pop_front();
    now = std::chrono::steady_clock::now();
  }
  peer.calls.push_back(now);
}

// The height after a batch asked at `cursor` for `count`: above its last block when that lies in
// the range asked (an answer may stop short of it at the server's byte bound), else above the range.
std::uint64_t after_batch(const std::vector<core::Block>& blocks, std::uint64_t cursor,
                          std::uint64_t count) {
  const std::uint64_t last = blocks.back().header.height;
  if (last >= cursor && last - cursor < count) return saturating_add(last, 1);
  return saturating_add(cursor, count);
}

// One peer's turn in a cycle: the pull from the local height L up to the peer's height H.
asio::awaitable<void> pull_blocks(const HttpSyncSetup& setup, HttpSyncMemory& memory,
                                  HttpSyncCycle& cycle, const std::string& peer,
                                  std::uint64_t local, std::uint64_t peer_height) {
  auto log = http_sync_log();
  HttpSyncPeerMemory& remembered = memory.peers[peer];
  log->info("http-sync: peer {} at height {}, local is {} — pulling blocks", peer, peer_height,
            local);
  // The first request asks again for the local tip; the intake drops it as a duplicate.
  std::uint64_t cursor = local == 0 ? 1 : local;
  // What earlier pulls queued waits in the sink or is being applied while the node's height
  // moves; asked again, it would only come twice and spend the peer's calls.
  const auto now = std::chrono::steady_clock::now();
  const bool taking =
      now - std::max(remembered.local_moved_at, remembered.queued_at) < setup.timings.poll_period;
  if (taking && remembered.queued_to >= cursor) cursor = saturating_add(remembered.queued_to, 1);
  std::uint64_t requested = 0;
  while (requested < kSyncHeightsPerPeer) {
    const std::uint64_t current = setup.chain_height();
    if (current >= peer_height || cursor > peer_height) co_return;
    if (cursor < current) {
      cursor = current;
      continue;
    }
    const std::uint64_t count = std::min(peer_height - cursor + 1, kSyncBlocksPerRequest);
    co_await keep_within_calls(remembered);
    // Arguments of a co_await are named locals: g++ 12 mishandles literals and temporaries there.
    std::string method = "orv_getBlocks";
    nlohmann::json params = nlohmann::json::array({cursor, count});
    auto answer = co_await rpc_call_raw(peer, std::move(method), std::move(params), setup.token,
                                        setup.timings.rpc_bound);
    if (!answer) {
      if (answer.error().retry_after) {
        back_off(memory.backoff, peer, *answer.error().retry_after);
        co_return;
      }
      log->error("http-sync: get_blocks({}) failed: {}", cursor, answer.error().text);
      co_return;
    }
    // The raw answer goes into the decoder and is gone once the blocks are out of it.
    auto blocks = blocks_of_answer(std::move(*answer));
    if (!blocks) {
      log->error("http-sync: {}", blocks.error().text);
      co_return;
    }
    if (blocks->empty()) co_return;
    if (setup.pulled) setup.pulled(*blocks);
    const std::uint64_t next = after_batch(*blocks, cursor, count);
    if (!co_await offer_to_sink(setup, *blocks)) {
      log->debug("http-sync: block queue full — pull from {} paused at height {}", peer, cursor);
      co_return;
    }
    cycle.pulled = true;
    remembered.queued_to = std::max(remembered.queued_to, next - 1);
    remembered.queued_at = std::chrono::steady_clock::now();
    cursor = next;
    requested += count;
    if (cursor > peer_height) co_return;
  }
}

}  // namespace

asio::awaitable<HttpSyncCycle> http_sync_poll_cycle(const HttpSyncSetup& setup) {
  HttpSyncMemory memory;
  co_return co_await http_sync_poll_cycle(setup, memory);
}

asio::awaitable<HttpSyncCycle> http_sync_poll_cycle(const HttpSyncSetup& setup,
                                                    HttpSyncMemory& memory) {
  auto log = http_sync_log();
  HttpSyncCycle cycle;
  const std::uint64_t local = setup.chain_height();
  for (const std::string& peer : setup.peers) {
    HttpSyncBackoff& backoff = memory.backoff;
    if (const auto resting = backoff.find(peer); resting != backoff.end()) {
      if (std::chrono::steady_clock::now() < resting->second) continue;
      backoff.erase(resting);
    }
    HttpSyncPeerMemory& remembered = memory.peers[peer];
    if (local != remembered.local_seen) {
      remembered.local_seen = local;
      remembered.local_moved_at = std::chrono::steady_clock::now();
    }
    co_await keep_within_calls(remembered);
    std::string method = "orv_syncHeight";
    nlohmann::json params = nlohmann::json::array();
    auto answer = co_await rpc_call(peer, std::move(method), std::move(params), setup.token,
                                    setup.timings.rpc_bound);
    if (!answer) {
      if (answer.error().retry_after) {
        back_off(backoff, peer, *answer.error().retry_after);
        continue;
      }
      log->debug("http-sync: peer {} height query failed: {}", peer, answer.error().text);
      continue;
    }
    const std::uint64_t height =
        std::min(reported_height(*answer), saturating_add(local, kMaxHeightLead));
    // Every peer polled overwrites it: after a cycle it holds the last peer's height.
    setup.http_peer_height->with([&](std::uint64_t& cell) {
      cell = height;
      return 0;
    });
    if (local > 3 && height < local - 3) {
      log->debug(
          "http-sync: peer {} reports height {} but we are at {} — skipping (stale peer height, "
          "not a fork)",
          peer, height, local);
      continue;
    }
    if (height <= local) continue;
    co_await pull_blocks(setup, memory, cycle, peer, local, height);
  }
  co_return cycle;
}

std::uint64_t reported_height(const nlohmann::json& answer) {
  if (answer.is_number_unsigned()) return answer.get<std::uint64_t>();
  if (answer.is_number_integer() && answer.get<std::int64_t>() >= 0)
    return answer.get<std::uint64_t>();
  return 0;
}

NetResult<std::vector<core::Block>> blocks_of_answer(core::Bytes answer) {
  auto located = locate_rpc_result(answer);
  if (!located) return std::unexpected(located.error());
  std::span<std::uint8_t> text;
  if (located->kind == RpcResultSpan::Kind::string) {
    text = std::span<std::uint8_t>(answer).subspan(located->begin, located->size);
    if (located->escaped) text = text.first(unescape_in_place(text));
  }
  auto size = decode_hex_to_front(answer, text);
  if (!size) return std::unexpected(size.error());
  auto blocks = core::decode_block_list(core::ByteSpan(answer).first(*size));
  if (!blocks) return net_fail(fmt::format("decode blocks failed: {}", blocks.error().text));
  return std::move(*blocks);
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

asio::awaitable<void> http_sync_task(HttpSyncSetup setup) {
  http_sync_log()->info("HTTP sync client started for peers: {}", quoted_list(setup.peers));
  // A periodic tick whose first comes at once; after an overrun the missed ticks come back to back.
  // While cycles queue blocks the node is catching up: the next cycle follows at once rather than
  // a tick later, and the ticks start again from where the pulling stopped. A cycle queues only
  // what earlier ones did not, or asks again what the node did not take for a poll period, so
  // blocks it does not apply are fetched once a period, not over and over.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  HttpSyncMemory memory;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    tick.expires_at(next);
    error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const HttpSyncCycle cycle = co_await http_sync_poll_cycle(setup, memory);
    next = cycle.pulled ? std::chrono::steady_clock::now() : next + setup.timings.poll_period;
  }
}

}  // namespace orvane::network
