// The block-following half of the HTTP sync mode: it asks each sync peer its height over JSON-RPC
// and, from a peer that is ahead, pulls the missing blocks 200 at a time into the block sink that
// the main loop drains, cycle after cycle while it is behind and every poll period once it is not.
// What an earlier cycle queued and the node is still taking is not asked for again. It keeps
// below the number of calls a serving node takes from one address, and a peer that refuses for
// its request limit all the same is left alone for the time it asks. It also publishes the last
// height a peer reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/records/block.h"
#include "network/error.h"
#include "network/guarded.h"
#include "network/pull_queues.h"
#include "network/rpc_call.h"
#include "network/wake_signal.h"

namespace orvane::network {

// The local chain height, read afresh on every call (the node reads its RPC height view).
using HeightReader = std::function<std::uint64_t()>;

inline constexpr std::uint64_t kMaxHeightLead = 50'000;
// As many as a node's orv_getBlocks answers at once: a serving node admits only so many calls a
// second from one address, so the blocks a call brings set the pace of a follower.
inline constexpr std::uint64_t kSyncBlocksPerRequest = 200;
inline constexpr std::uint64_t kSyncHeightsPerPeer = 2'000;
// A serving node admits 120 calls from one address in each 10 s and refuses the rest for 10 s;
// a follower asks one peer at most this many times in any 10 s, leaving room for its other calls.
inline constexpr std::size_t kCallsPerPeerWindow = 100;
inline constexpr std::chrono::seconds kPeerCallWindow{10};

struct HttpSyncTimings {
  std::chrono::steady_clock::duration poll_period = std::chrono::seconds(3);
  std::chrono::steady_clock::duration rpc_bound = kRpcCallBound;
};

struct HttpSyncSetup {
  std::vector<std::string> peers;  // polled in this order
  std::string token;               // the bearer token every call presents; empty: none
  HeightReader chain_height;
  std::shared_ptr<BlockSink> blocks;
  SharedGuarded<std::uint64_t> http_peer_height;  // the last capped height a peer reported
  HttpSyncTimings timings;
  // Raised after each batch queued, so that whoever drains the sink takes it at once (may be null).
  std::shared_ptr<WakeSignal> wake;
  // Called on the task's thread with each batch pulled, before it is offered to the sink (may be
  // empty): the node starts checking the blocks' headers before its main loop reaches them.
  std::function<void(std::span<const core::Block>)> pulled;
};

// The peers that refused for their request limit, and until when they are left alone.
using HttpSyncBackoff = std::map<std::string, std::chrono::steady_clock::time_point>;

// What the task keeps of one peer from cycle to cycle.
struct HttpSyncPeerMemory {
  std::uint64_t queued_to = 0;  // the highest height its pulls queued
  std::chrono::steady_clock::time_point queued_at{};
  std::uint64_t local_seen = 0;  // the local height when the peer was last polled
  std::chrono::steady_clock::time_point local_moved_at{};
  std::deque<std::chrono::steady_clock::time_point> calls;  // those within the last call window
};

struct HttpSyncMemory {
  HttpSyncBackoff backoff;
  std::map<std::string, HttpSyncPeerMemory> peers;
};

// What one poll cycle did.
struct HttpSyncCycle {
  bool pulled = false;  // at least one batch was queued
};

// Never ends; its first cycle runs at once. While a cycle queues blocks the next begins at once;
// otherwise the next poll tick is awaited. A batch the sink refuses is offered again for up to
// one poll period, then that peer's pull ends for the cycle. A pull goes on above what earlier
// pulls queued while the node is seen taking it (its height moved, or a batch was queued, within
// the last poll period); otherwise it asks again from the local height.
boost::asio::awaitable<void> http_sync_task(HttpSyncSetup setup);
// One poll cycle of the task: every peer once, in order, skipping those backed off.
boost::asio::awaitable<HttpSyncCycle> http_sync_poll_cycle(const HttpSyncSetup& setup,
                                                           HttpSyncMemory& memory);
boost::asio::awaitable<HttpSyncCycle> http_sync_poll_cycle(const HttpSyncSetup& setup);

// The height a peer answered: a JSON number holding a non-negative integer, else 0.
std::uint64_t reported_height(const nlohmann::json& answer);

// The blocks of a raw orv_getBlocks answer: its result text (empty unless a JSON string) decoded
// from hex, then as a block list. The answer is read where it lies and its own bytes take the
// decoded ones, so nothing of its size is copied. Failures read locate_rpc_result's "bad answer:
// ...", "hex decode failed: {}" or "decode blocks failed: {}".
NetResult<std::vector<core::Block>> blocks_of_answer(core::Bytes answer);

// ["a", "b"]: the peer list as the start-up lines write it.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace orvane::network
