// The reward split, the coinbase that pays it, the block timestamp and the production line.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/records/address.h"
#include "core/rules/lock_data.h"
#include "core/rules/reward.h"
#include "fixtures/values.h"
#include "node/production/reward_split.h"
#include "node/production/step_rules.h"

namespace orvane::node {
namespace {

using fixtures::account;

core::Bytes bytes_of(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

core::u128 output_total(const core::Transaction& tx) {
  core::u128 total = 0;
  for (const core::TxOutput& out : tx.outputs) total += out.amount.value;
  return total;
}

const CoinbaseRecipients kRecipients{account(0x01), core::treasury_address(), core::team_address()};

TEST(RewardSplit, SharesAndHalvesWithAndWithoutAppMiners) {
  struct Case {
    core::u128 reward;
    std::uint64_t miners;
    RewardSplit expected;
  };
  const Case cases[] = {
      // 30/15/20/5/30; pool 299 halves into 149 unlocked and 150 locked, 74 and 75 each.
      {999, 2, {299, 149, 199, 49, 299, 74, 75, 2}},
      // 40/20/29/11 and no pool.
      {999, 0, {399, 199, 289, 109, 0, 0, 0, 0}},
      // A pool smaller than the miner count pays nobody, the node keeps 30 percent.
      {10, 5, {3, 1, 2, 0, 3, 0, 0, 5}},
      // One miner takes both halves, the odd unit going to the locked half.
      {101, 1, {30, 15, 20, 5, 30, 15, 15, 1}},
      {0, 3, {0, 0, 0, 0, 0, 0, 0, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_block_reward(c.reward, c.miners), c.expected)
        << "reward " << static_cast<std::uint64_t>(c.reward) << " miners " << c.miners;
  }
}

TEST(RewardSplit, LargestRewardDoesNotOverflowTheProduct) {
  const core::u128 reward = core::block_reward(0).value;
  const RewardSplit split = split_block_reward(reward, 0);
  EXPECT_EQ(split.node, reward / 100 * 40);  // 4159 coins divide by 100 exactly
  EXPECT_EQ(split.team, reward / 100 * 11);
}

TEST(Coinbase, OutputsInOrderWithLockDataForTwoAppMiners) {
  const std::vector<core::Address> miners{account(0xA1), account(0xA2)};
  const RewardSplit split = split_block_reward(999, miners.size());
  const core::Transaction tx =
      build_coinbase_transaction(split, kRecipients, miners, fixtures::fixed_clock(1234));

  EXPECT_TRUE(tx.is_coinbase());
  EXPECT_EQ(tx.timestamp, 1234u);
  EXPECT_TRUE(tx.inputs.empty());
  EXPECT_FALSE(tx.sender.has_value());
  EXPECT_FALSE(tx.signature.has_value());
  const std::vector<core::TxOutput> expected{
      {account(0x01), core::Amount{299}, {}},
      {core::dividend_vault_address(), core::Amount{149}, {}},
      {core::treasury_address(), core::Amount{199}, bytes_of("ORVANE_GOVERNANCE")},
      {core::team_address(), core::Amount{49}, {}},
      {account(0xA1), core::Amount{74}, {}},
      {account(0xA1), core::Amount{75}, bytes_of("ORVANE_LOCKED_REWARD")},
      {account(0xA2), core::Amount{74}, {}},
      {account(0xA2), core::Amount{75}, bytes_of("ORVANE_LOCKED_REWARD")},
  };
  EXPECT_EQ(tx.outputs, expected);
  EXPECT_EQ(output_total(tx), 994u);  // 5 base units are paid to nobody
}

TEST(Coinbase, FourOutputsWithoutAppMinersAndNoZeroMinerOutputs) {
  const core::Transaction plain = build_coinbase_transaction(
      split_block_reward(999, 0), kRecipients, {}, fixtures::fixed_clock());
  ASSERT_EQ(plain.outputs.size(), 4u);
  EXPECT_EQ(plain.outputs[0].amount.value, 399u);
  EXPECT_EQ(plain.outputs[1].amount.value, 199u);
  EXPECT_EQ(plain.outputs[2].amount.value, 289u);
  EXPECT_EQ(plain.outputs[3].amount.value, 109u);
  EXPECT_EQ(output_total(plain), 996u);

  // Unlocked half 1 < 5 miners and locked half 2 < 5 miners: no miner output at all.
  const std::vector<core::Address> five{account(0xB1), account(0xB2), account(0xB3), account(0xB4),
                                        account(0xB5)};
  const core::Transaction starved = build_coinbase_transaction(
      split_block_reward(10, five.size()), kRecipients, five, fixtures::fixed_clock());
  EXPECT_EQ(starved.outputs.size(), 4u);
  EXPECT_EQ(starved.outputs[0].amount.value, 3u);

  // Three units for two miners: unlocked half 1 gives nobody an unlocked output (1 / 2 = 0),
  // the locked half 2 gives each one locked unit.
  const std::vector<core::Address> two{account(0xC1), account(0xC2)};
  const core::Transaction locked_only = build_coinbase_transaction(
      split_block_reward(10, two.size()), kRecipients, two, fixtures::fixed_clock());
  ASSERT_EQ(locked_only.outputs.size(), 6u);
  EXPECT_EQ(locked_only.outputs[4].recipient, account(0xC1));
  EXPECT_EQ(locked_only.outputs[4].lock_data, bytes_of("ORVANE_LOCKED_REWARD"));
  EXPECT_EQ(locked_only.outputs[5].recipient, account(0xC2));
}

TEST(Coinbase, UnparseableMinerTextIsNotCountedOrPaid) {
  const std::vector<std::string> texts{account(0xA1).to_string(), "ov1nonsense",
                                       account(0xA2).to_string().substr(0, 80)};
  const Coinbase coinbase = build_coinbase(100, texts, kRecipients, fixtures::fixed_clock());
  ASSERT_EQ(coinbase.app_miners, std::vector<core::Address>{account(0xA1)});
  EXPECT_EQ(coinbase.split.app_miner_count, 1u);
  const core::u128 reward = core::block_reward(100).value;
  EXPECT_EQ(coinbase.split, split_block_reward(reward, 1));
  ASSERT_EQ(coinbase.tx.outputs.size(), 6u);
  EXPECT_EQ(coinbase.tx.outputs[4].recipient, account(0xA1));
}

std::vector<core::Address> numbered_accounts(std::size_t count) {
  std::vector<core::Address> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    core::AddressPayload payload;
    payload.fill(0x3c);
    payload[0] = static_cast<std::uint8_t>(i >> 8);
    payload[1] = static_cast<std::uint8_t>(i);
    out.push_back(core::Address::account_from_payload(payload));
  }
  return out;
}

// One coinbase pays at most kMaxCoinbaseAppMiners miners, keeping their list order; over as many
// consecutive heights as it takes windows to cover the list, every live miner is paid.
TEST(CoinbaseAppMiners, ABoundedWindowTakenInTurnPaysEveryMiner) {
  const std::size_t kMax = kMaxCoinbaseAppMiners;
  const std::size_t counts[] = {0, 3, kMax, kMax + 1, 2 * kMax, 1000, 16'000};
  for (const std::size_t count : counts) {
    SCOPED_TRACE(count);
    const std::vector<core::Address> miners = numbered_accounts(count);
    const std::uint64_t heights = count <= kMax ? 1 : (count + kMax - 1) / kMax;
    std::set<core::Address> paid_over_heights;
    for (std::uint64_t height = 7'000; height < 7'000 + heights; ++height) {
      const std::vector<core::Address> paid = coinbase_app_miners(height, miners);
      EXPECT_EQ(paid.size(), std::min(count, kMax));
      // A subsequence of the list: the list order is kept.
      auto next = miners.begin();
      for (const core::Address& miner : paid) {
        next = std::find(next, miners.end(), miner);
        ASSERT_NE(next, miners.end());
        ++next;
      }
      paid_over_heights.insert(paid.begin(), paid.end());
    }
    EXPECT_EQ(paid_over_heights.size(), count);
  }
  // The window follows the height alone, so the node that builds it again builds the same.
  const std::vector<core::Address> many = numbered_accounts(1000);
  EXPECT_EQ(coinbase_app_miners(~0ULL, many), coinbase_app_miners(~0ULL, many));
  EXPECT_NE(coinbase_app_miners(8, many), coinbase_app_miners(9, many));
}

// 16,000 live miners: the coinbase holds the four shares and two outputs for each of
// kMaxCoinbaseAppMiners miners, and stays a small part of the block budget.
TEST(Coinbase, SixteenThousandLiveMinersBuildABoundedCoinbase) {
  std::vector<std::string> texts;
  for (const core::Address& miner : numbered_accounts(16'000)) texts.push_back(miner.to_string());
  std::ranges::sort(texts);
  const Coinbase coinbase = build_coinbase(100, texts, kRecipients, fixtures::fixed_clock());
  EXPECT_EQ(coinbase.app_miners.size(), kMaxCoinbaseAppMiners);
  EXPECT_EQ(coinbase.split,
            split_block_reward(core::block_reward(100).value, kMaxCoinbaseAppMiners));
  EXPECT_EQ(coinbase.tx.outputs.size(), 4 + 2 * kMaxCoinbaseAppMiners);
  EXPECT_LT(coinbase.tx.encoded_size(), 25'000u);
}

TEST(BlockTimestamp, ClampedToTheWindowAfterTheLastBlock) {
  struct Case {
    std::uint64_t now, last, height, expected;
  };
  const Case cases[] = {
      {530, 500, 10, 530},
      {500, 500, 10, 501},
      {400, 500, 10, 501},
      {600, 500, 10, 560},
      {560, 500, 10, 560},
      {561, 500, 10, 560},
      {0, 500, 10, 501},
      // Height 1, or no last block: the clock as it reads.
      {600, 500, 1, 600},
      {400, 500, 1, 400},
      {400, 0, 10, 400},
      {0, 0, 10, 0},
      // A last block at the end of time neither wraps the window nor goes below it.
      {5, UINT64_MAX, 10, UINT64_MAX},
      {5, UINT64_MAX - 10, 10, UINT64_MAX - 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_block_timestamp(c.now, c.last, c.height), c.expected)
        << "now " << c.now << " last " << c.last << " height " << c.height;
  }
}

TEST(ProductionLine, Height100WithoutAppMiners) {
  const RewardSplit split = split_block_reward(core::block_reward(100).value, 0);
  EXPECT_EQ(production_line(100, split),
            "Block #100 produced | node 1663.60 | mobile 0 miner(s) x 0.00 (0.00 locked) | gov "
            "1206.11 | team 457.49 ORVANE");
}

TEST(ProductionLine, AppMinersShowTheirRewardAndLockedPart) {
  const RewardSplit split = split_block_reward(core::block_reward(100).value, 3);
  // Pool 1247.7 coins: 623.85 unlocked and 623.85 locked, a third of each per miner.
  EXPECT_EQ(production_line(100, split),
            "Block #100 produced | node 1247.70 | mobile 3 miner(s) x 415.90 (207.95 locked) | gov "
            "831.80 | team 207.95 ORVANE");
  EXPECT_DOUBLE_EQ(app_miner_reward_coins(split_block_reward(999, 2)), 1.49e-16);
}

}  // namespace
}  // namespace orvane::node
