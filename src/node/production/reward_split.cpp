/*
 * Turns a height, the texts of the live app miners and the recipient addresses into the coinbase
 * of a new block. build_coinbase runs the phases in an order that matters: texts become addresses,
 * the list is cut to the cap, and only then is the reward split, because the number of miners left
 * picks the percentages and divides the pool. Nothing is kept between calls.
 */
#include "node/production/reward_split.h"

#include <utility>

#include "core/rules/lock_data.h"
#include "core/rules/reward.h"

namespace orvane::node {

namespace {

struct SplitPercentages {
  unsigned node, dividend, governance, team, app_pool;
};

// Each row adds up to 100, so the rounded-down shares together never exceed the reward.
constexpr SplitPercentages kWithAppMiners{30, 15, 20, 5, 30};
constexpr SplitPercentages kWithoutAppMiners{40, 20, 29, 11, 0};

// Multiplying first keeps the fraction: 30 percent of 99 is 2970 / 100 = 29, where dividing first
// would give 0.
core::u128 share(core::u128 reward, unsigned percentage) { return reward * percentage / 100; }

core::Bytes marker_bytes(std::string_view marker) {
  return core::Bytes(marker.begin(), marker.end());
}

core::TxOutput output(const core::Address& recipient, core::u128 amount,
                      core::Bytes lock_data = {}) {
  return core::TxOutput{recipient, core::Amount{amount}, std::move(lock_data)};
}

}  // namespace

RewardSplit split_block_reward(core::u128 reward, std::uint64_t app_miner_count) {
  const SplitPercentages& pct = app_miner_count > 0 ? kWithAppMiners : kWithoutAppMiners;
  RewardSplit split;
  split.node = share(reward, pct.node);
  split.dividend = share(reward, pct.dividend);
  split.governance = share(reward, pct.governance);
  split.team = share(reward, pct.team);
  split.app_pool = share(reward, pct.app_pool);
  split.app_miner_count = app_miner_count;
  // A reward of 1010 with 5 miners makes a pool of 303, halves of 151 and 152, and 30 each of
  // both, so 3 units stay unpaid.
  const core::u128 unlocked_half = split.app_pool / 2;
  const core::u128 locked_half = split.app_pool - unlocked_half;
  // Without miners the 1 prevents a division by zero; the pool is 0 then.
  const core::u128 divisor = app_miner_count > 0 ? app_miner_count : 1;
  split.app_unlocked_each = unlocked_half / divisor;
  split.app_locked_each = locked_half / divisor;
  return split;
}

std::vector<core::Address> parse_app_miners(std::span<const std::string> texts) {
  std::vector<core::Address> miners;
  miners.reserve(texts.size());
  for (const std::string& text : texts) {
    if (auto address = core::Address::from_str(text)) miners.push_back(*address);
  }
  return miners;
}

std::vector<core::Address> coinbase_app_miners(std::uint64_t height,
                                               std::vector<core::Address> miners) {
  const std::size_t count = miners.size();
  if (count <= kMaxCoinbaseAppMiners) return miners;
  // Widened so that a great height cannot overflow the product. With 300 miners, height 5 starts
  // at 640 mod 300 = 40 and height 6 at 168, just past the 128 paid before.
  const auto start = static_cast<std::size_t>(core::u128{height} * kMaxCoinbaseAppMiners % count);
  // Marking before collecting keeps the list order when the window wraps; count exceeds the cap
  // here, so no position is marked twice.
  std::vector<bool> chosen(count, false);
  for (std::size_t i = 0; i < kMaxCoinbaseAppMiners; ++i) chosen[(start + i) % count] = true;
  std::vector<core::Address> paid;
  paid.reserve(kMaxCoinbaseAppMiners);
  for (std::size_t i = 0; i < count; ++i) {
    if (chosen[i]) paid.push_back(std::move(miners[i]));
  }
  return paid;
}

// `split` must be made for exactly this many app_miners, since each is paid the per-miner amounts
// as they stand.
core::Transaction build_coinbase_transaction(const RewardSplit& split,
                                             const CoinbaseRecipients& recipients,
                                             std::span<const core::Address> app_miners,
                                             const core::Clock& clock) {
  core::Transaction tx =
      core::Transaction::make(clock).with_type(core::TransactionType::Coinbase{});
  tx.outputs.reserve(4 + 2 * app_miners.size());
  tx.outputs.push_back(output(recipients.miner, split.node));
  tx.outputs.push_back(output(core::dividend_vault_address(), split.dividend));
  tx.outputs.push_back(
      output(recipients.governance, split.governance, marker_bytes(core::ORVANE_GOVERNANCE)));
  tx.outputs.push_back(output(recipients.team, split.team));
  for (const core::Address& miner : app_miners) {
    if (split.app_unlocked_each != 0) tx.outputs.push_back(output(miner, split.app_unlocked_each));
    if (split.app_locked_each != 0) {
      tx.outputs.push_back(
          output(miner, split.app_locked_each, marker_bytes(core::ORVANE_LOCKED_REWARD)));
    }
  }
  return tx;
}

Coinbase build_coinbase(std::uint64_t height, std::span<const std::string> live_app_miner_texts,
                        const CoinbaseRecipients& recipients, const core::Clock& clock) {
  Coinbase coinbase;
  coinbase.app_miners = coinbase_app_miners(height, parse_app_miners(live_app_miner_texts));
  coinbase.split = split_block_reward(core::block_reward(height).value, coinbase.app_miners.size());
  coinbase.tx = build_coinbase_transaction(coinbase.split, recipients, coinbase.app_miners, clock);
  return coinbase;
}

}  // namespace orvane::node
