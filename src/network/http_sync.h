// The block-following half of the HTTP sync mode: every poll period it asks each sync peer its
// height over JSON-RPC and, from a peer that is ahead, pulls the missing blocks 20 at a time into
// the block sink that the main loop drains. It also publishes the last height a peer reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

namespace orvane::network {

// The local chain height, read afresh on every call (the node reads its RPC height view).
using HeightReader = std::function<std::uint64_t()>;

inline constexpr std::uint64_t kMaxHeightLead = 50'000;
inline constexpr std::uint64_t kSyncBlocksPerRequest = 20;
inline constexpr std::uint64_t kSyncHeightsPerPeer = 2'000;

struct HttpSyncTimings {
  std::chrono::steady_clock::duration start_delay = std::chrono::seconds(3);
  std::chrono::steady_clock::duration poll_period = std::chrono::seconds(3);
  std::chrono::steady_clock::duration rpc_bound = kRpcCallBound;
};

struct HttpSyncSetup {
  std::vector<std::string> peers;  // polled in this order
  HeightReader chain_height;
  std::shared_ptr<BlockSink> blocks;
  SharedGuarded<std::uint64_t> http_peer_height;  // the last capped height a peer reported
  HttpSyncTimings timings;
};

// Never ends. A batch the sink refuses (it would pass the sink's bound) ends that peer's pull for
// the cycle; the next cycle asks again from the local height.
boost::asio::awaitable<void> http_sync_task(HttpSyncSetup setup);
// One poll cycle of the task: every peer once, in order.
boost::asio::awaitable<void> http_sync_poll_cycle(const HttpSyncSetup& setup);

// The height a peer answered: a JSON number holding a non-negative integer, else 0.
std::uint64_t reported_height(const nlohmann::json& answer);

// The blocks of an orv_getBlocks answer: its text (empty unless a JSON string) decoded from hex,
// then as a block list. Failures read "hex decode failed: {}" or "decode blocks failed: {}".
NetResult<std::vector<core::Block>> blocks_of_answer(const nlohmann::json& answer);

// ["a", "b"]: the peer list as the start-up lines write it.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace orvane::network
