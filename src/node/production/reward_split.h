// The coinbase of a produced block: the five-way split of the block reward between the producing
// node, the dividend vault, the governance treasury, the team and the live app miners, and the
// coinbase transaction that pays it out. Pure: the caller passes the reward, the miners and the
// clock, so two nodes with the same inputs build the same outputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/transaction.h"

namespace orvane::node {

// All amounts in base units.
struct RewardSplit {
  core::u128 node = 0;
  core::u128 dividend = 0;
  core::u128 governance = 0;
  core::u128 team = 0;
  core::u128 app_pool = 0;           // 0 without app miners
  core::u128 app_unlocked_each = 0;  // each app miner's spendable part
  core::u128 app_locked_each = 0;    // each app miner's locked part
  std::uint64_t app_miner_count = 0;

  friend bool operator==(const RewardSplit&, const RewardSplit&) = default;
};

// Percentages of node, dividend, governance, team and app pool: 30/15/20/5/30 with app miners,
// 40/20/29/11/0 without. Each share is (reward x percentage) / 100 rounded down; the pool's
// unlocked half is pool / 2 and the locked half the rest, each divided among the miners rounded
// down. Remainders are paid to nobody. The chain state refuses a coinbase split otherwise.
RewardSplit split_block_reward(core::u128 reward, std::uint64_t app_miner_count);

// The live app-miner texts parsed in their order; a text that is no address is left out silently.
std::vector<core::Address> parse_app_miners(std::span<const std::string> texts);

// The app miners one coinbase pays at most. Each costs two outputs, 168 bytes together, so the
// coinbase stays near 22 KB however many miners are live: about one percent of the 2,000,000
// bytes of a block. Peers do not check who the pool pays (only the fixed shares and the total),
// so this is the producer's own bound, and nothing peers must agree on.
inline constexpr std::size_t kMaxCoinbaseAppMiners = 128;

// The miners the coinbase of `height` pays, out of `miners` in their list order: all of them
// when there are at most kMaxCoinbaseAppMiners, else that many taken in turn, from position
// (height x kMaxCoinbaseAppMiners) mod count on and wrapping round, so consecutive blocks pay
// every live miner in turn. The chosen keep their list order.
std::vector<core::Address> coinbase_app_miners(std::uint64_t height,
                                               std::vector<core::Address> miners);

// Where the four fixed shares go (the dividend vault is built in).
struct CoinbaseRecipients {
  core::Address miner;
  core::Address governance;
  core::Address team;
};

// The coinbase stamped by `clock`: node, dividend vault, governance (lock data
// ORVANE_GOVERNANCE) and team outputs always, then per app miner in list order its unlocked
// output and its locked one (lock data ORVANE_LOCKED_REWARD), each only when not 0.
core::Transaction build_coinbase_transaction(const RewardSplit& split,
                                             const CoinbaseRecipients& recipients,
                                             std::span<const core::Address> app_miners,
                                             const core::Clock& clock);

struct Coinbase {
  core::Transaction tx;
  RewardSplit split;
  std::vector<core::Address> app_miners;
};

// The whole coinbase phase over the live app-miner texts: parse, choose the miners of this
// height (coinbase_app_miners), split block_reward(height) among them, build.
Coinbase build_coinbase(std::uint64_t height, std::span<const std::string> live_app_miner_texts,
                        const CoinbaseRecipients& recipients, const core::Clock& clock);

}  // namespace orvane::node
