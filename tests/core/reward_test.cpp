#include "core/rules/reward.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::core {
namespace {

constexpr u128 kCoin = kBaseUnitsPerCoin;

struct RewardCase {
  std::uint64_t height;
  u128 expected;
};

TEST(BlockReward, EraBoundaries) {
  const RewardCase cases[] = {
      // Era 0: 4,159 coins, the last 1,553,280 blocks 4,160.
      {0, 4'159 * kCoin},
      {23'692'799, 4'159 * kCoin},
      {23'692'800, 4'160 * kCoin},
      {25'246'079, 4'160 * kCoin},
      // Era 1: q = 2,079, r = 13,399,680, the extra coin from 37,092,480.
      {25'246'080, 2'079 * kCoin},
      {37'092'479, 2'079 * kCoin},
      {37'092'480, 2'080 * kCoin},
      // Era 12: q = 1, r = 388,685.
      {327'810'354, 1 * kCoin},
      {327'810'355, 2 * kCoin},
      {328'199'039, 2 * kCoin},
      // Era 13: no whole coin per block; one base unit, then one coin on the last r blocks.
      {328'199'040, 1},
      {340'627'737, 1},
      {340'627'738, 1 * kCoin},
      {353'445'119, 1 * kCoin},
      // Era 31: one coin on the last 48 blocks.
      {807'874'511, 1},
      {807'874'512, 1 * kCoin},
      {807'874'559, 1 * kCoin},
      // Era 32 and every later era: one coin on the last 24 blocks.
      {807'874'560, 1},
      {833'120'615, 1},
      {833'120'616, 1 * kCoin},
      {833'120'639, 1 * kCoin},
      {833'120'640, 1},
      {100 * kEraLength + kEraLength - 25, 1},
      {100 * kEraLength + kEraLength - 24, 1 * kCoin},
      // 2^64 - 1 is at position 7,144,575 of its era, far from the last 24 blocks.
      {std::numeric_limits<std::uint64_t>::max(), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_reward(c.height).value, c.expected) << "height " << c.height;
  }
}

TEST(EraCoins, HalvesAndReachesZero) {
  EXPECT_EQ(era_coins(0), 105'000'000'000u);
  EXPECT_EQ(era_coins(1), 52'500'000'000u);
  EXPECT_EQ(era_coins(12), 25'634'765u);
  EXPECT_EQ(era_coins(31), 48u);
  EXPECT_EQ(era_coins(32), 24u);
  EXPECT_EQ(era_coins(36), 1u);
  EXPECT_EQ(era_coins(37), 0u);
  // Shift counts of 64 and more are guarded, not undefined.
  EXPECT_EQ(era_coins(63), 0u);
  EXPECT_EQ(era_coins(std::numeric_limits<std::uint64_t>::max()), 0u);
}

TEST(CumulativeEmission, Table) {
  const RewardCase cases[] = {
      {0, 4'159 * kCoin},
      {1, 8'318 * kCoin},
      {23'692'799, 98'538'355'200 * kCoin},
      {23'692'800, 98'538'359'360 * kCoin},
      {25'246'079, 105'000'000'000 * kCoin},
      {25'246'080, 105'000'002'079 * kCoin},
      {353'445'119, 209'987'182'615 * kCoin},
      {807'874'559, 209'999'999'938 * kCoin},
      {807'874'560, 209'999'999'938 * kCoin + 1},
      {833'120'638, 209'999'999'961 * kCoin + 25'246'056},
      {833'120'639, 209'999'999'938 * kCoin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cumulative_emission(c.height).value, c.expected) << "height " << c.height;
  }
}

TEST(CumulativeEmission, StepsByTheBlockRewardInsideAnEra) {
  // Between two heights of the same era the figure grows by exactly the later block's reward;
  // sampled around every boundary where the reward changes, in early and late eras.
  const std::uint64_t heights[] = {1,           23'692'799,  23'692'800,  25'246'079,
                                   37'092'480,  327'810'355, 328'199'041, 340'627'738,
                                   340'627'739, 807'874'512, 807'874'561, 833'120'616};
  for (std::uint64_t h : heights) {
    EXPECT_EQ(cumulative_emission(h).value - cumulative_emission(h - 1).value,
              block_reward(h).value)
        << "height " << h;
  }
}

TEST(CumulativeEmission, IsNotTheRunningSumOfRewardsPastEra12) {
  // Era 13 pays one base unit on each of its first E - r blocks (r = 12,817,382); the whole-era
  // count leaves those out.
  const std::uint64_t base_unit_blocks = kEraLength - era_coins(13) % kEraLength;
  EXPECT_EQ(base_unit_blocks, 12'428'698u);
  u128 rewards = 0;
  for (std::uint64_t era = 0; era <= 13; ++era) {
    const std::uint64_t start = era * kEraLength;
    const std::uint64_t extra_from = kEraLength - era_coins(era) % kEraLength;
    rewards += u128{extra_from} * block_reward(start).value +
               u128{kEraLength - extra_from} * block_reward(start + kEraLength - 1).value;
  }
  EXPECT_EQ(rewards - cumulative_emission(14 * kEraLength - 1).value, u128{base_unit_blocks});
}

TEST(CumulativeEmission, FarHeightsStayBelowTheCap) {
  // Whole eras are counted up to era 31; later eras in progress add single base units, and the
  // last height of the range does not wrap its block count to zero.
  const u128 whole = 209'999'999'938 * kCoin;
  const std::uint64_t far = 1'000 * kEraLength + 10;
  EXPECT_EQ(cumulative_emission(far).value, whole + 11);
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  const u128 blocks_in_progress = (u128{last} + 1) % kEraLength;
  EXPECT_EQ(cumulative_emission(last).value, whole + blocks_in_progress);
  EXPECT_LE(cumulative_emission(last).value, kEmissionCap);
}

}  // namespace
}  // namespace orvane::core
