/*
 * Checks how a stake turns into a weight: 1 plus the number of whole units staked, with the units
 * capped at 100. A stake below 1000, or one not yet held for 100 blocks, weighs 1, the same as no
 * entry at all. The unit depends on the height unless an override is set. A table of boundary
 * values drives the formula, and a second test shows that setting the weights replaces the whole
 * table.
 */
#include <gtest/gtest.h>

#include <limits>

#include "consensus/engine.h"
#include "consensus_fixtures.h"

namespace orvane::consensus {
namespace {

using testing::account;

TEST(StakeWeight, UnitBoundariesMaturityAndOverride) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t staked;
    std::uint64_t since;
    std::uint64_t height;
    std::optional<std::uint64_t> unit_override;
    std::uint64_t weight;
  };
  // At height 110, 25,000 / 10,000 = 2 units, so the weight is 3. From height 1,000,000 the unit
  // is 100,000, and 250,000 gives 2 + 1 = 3 instead of 26. An override of 50 gives 1000 / 50 + 1 =
  // 21. In the last case a wrapped sum of start + 100 would come to 49 and make the stake look
  // mature.
  const Case cases[] = {
      {999, 0, 500'000, std::nullopt, 1},   // below the minimum stake
      {1000, 0, 500'000, std::nullopt, 1},  // 1000 / 10,000 = 0, plus 1
      {1000, 0, 2'000'000, std::nullopt, 1},
      {25'000, 10, 109, std::nullopt, 1},  // one block short of maturity
      {25'000, 10, 110, std::nullopt, 3},
      {10'000, 0, 999'999, std::nullopt, 2},
      {10'000, 0, 1'000'000, std::nullopt, 1},  // the unit grows tenfold here
      {250'000, 0, 999'999, std::nullopt, 26},
      {250'000, 0, 1'000'000, std::nullopt, 3},
      {10'000'000, 0, 999'999, std::nullopt, 101},    // 1000 units, capped at 100
      {10'000'000, 0, 5'000'000, std::nullopt, 101},  // exactly 100 units
      {9'999'999, 0, 5'000'000, std::nullopt, 100},
      {1000, 0, 100, 50, 21},  // the override at any height
      {1000, 0, 3'000'000, 50, 21},
      {999, 0, 3'000'000, 1, 1},  // the minimum holds under an override
      {5'000'000, kMax - 50, kMax - 1, std::nullopt,
       1},  // saturated maturity: not before the last height
  };
  for (const Case& c : cases) {
    ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
    engine.stake_weights[account(1)] = StakeWeightEntry{c.staked, c.since};
    engine.stake_unit_override = c.unit_override;
    EXPECT_EQ(engine.stake_weight_of(account(1), c.height), c.weight)
        << c.staked << " since " << c.since << " at " << c.height;
    EXPECT_EQ(engine.stake_weight_of(account(2), c.height), 1u);  // no entry
  }
}

TEST(StakeWeight, SetStakeWeightsReplacesTheTable) {
  ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
  engine.set_stake_weights({{account(1), StakeWeightEntry{50'000, 0}}});
  // Account 1 is missing from the second table and falls back to 1, while account 2 gets 50,000 /
  // 10,000 + 1 = 6.
  engine.set_stake_weights({{account(2), StakeWeightEntry{50'000, 0}}});
  EXPECT_EQ(engine.stake_weight_of(account(1), 500), 1u);
  EXPECT_EQ(engine.stake_weight_of(account(2), 500), 6u);
  EXPECT_EQ(engine.stake_weights.size(), 1u);
}

}  // namespace
}  // namespace orvane::consensus
