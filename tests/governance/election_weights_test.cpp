/*
 * Checks the table of election weights derived from a staking vault and a map of delegations. Each
 * staker enters with its stake in whole coins and the height of its first stake, and a delegate
 * gains a fifth of what is staked by those who delegate to it. The last test follows the table
 * into the consensus engine.
 */
#include "governance/election_weights.h"

#include <gtest/gtest.h>

#include "staking_fixtures.h"

namespace orvane::governance {
namespace {

using consensus::StakeWeightEntry;
using testing::account;
using testing::kCoin;

using Table = std::map<core::Address, StakeWeightEntry>;

StakingVault vault_of(std::initializer_list<std::pair<core::Address, core::u128>> stakes,
                      std::uint64_t height = 100) {
  StakingVault vault;
  // The height rises by one per stake, so with the default the first account is recorded at 100
  // and the second at 101. The tables below rely on this.
  for (const auto& [address, amount] : stakes)
    EXPECT_TRUE(vault.add_stake(address, amount, 0, height++));
  return vault;
}

TEST(StakeElectionWeights, EmptyVaultGivesAnEmptyTable) {
  EXPECT_TRUE(stake_election_weights(StakingVault{}, {}).empty());
  // A delegator without stake changes nothing either.
  EXPECT_TRUE(stake_election_weights(StakingVault{}, {{account(1), account(2)}}).empty());
}

TEST(StakeElectionWeights, OwnStakesInWholeCoinsSinceTheFirstStake) {
  // One unit less than a coin counts as 0, yet the account keeps its row and height. The second
  // has 1234 + 1 = 1235 whole coins; the 5 units are dropped.
  StakingVault vault = vault_of({{account(1), kCoin - 1}, {account(2), 1234 * kCoin + 5}});
  ASSERT_TRUE(vault.add_stake(account(2), kCoin, 0, 900));  // a later deposit keeps the height
  EXPECT_EQ(stake_election_weights(vault, {}), (Table{{account(1), StakeWeightEntry{0, 100}},
                                                      {account(2), StakeWeightEntry{1235, 101}}}));
}

TEST(StakeElectionWeights, DelegationBoostIsAFifthFromFiveCoins) {
  struct Case {
    core::u128 delegated;
    std::uint64_t boost;
  };
  // The fifth is truncated: 9 / 5 gives 1 and 1234 / 5 gives 246. One unit below five coins still
  // gives 0.
  for (const Case c : {Case{4 * kCoin, 0}, Case{5 * kCoin - 1, 0}, Case{5 * kCoin, 1},
                       Case{9 * kCoin, 1}, Case{1234 * kCoin, 246}}) {
    const StakingVault vault = vault_of({{account(1), c.delegated}, {account(2), 10 * kCoin}});
    const Table table = stake_election_weights(vault, {{account(1), account(2)}});
    EXPECT_EQ(table.at(account(2)).staked_orvane, 10 + c.boost)
        << core::u128_to_decimal(c.delegated);
    // The delegator keeps its own weight.
    EXPECT_EQ(table.at(account(1)).staked_orvane, static_cast<std::uint64_t>(c.delegated / kCoin));
  }
}

TEST(StakeElectionWeights, BoostsAddUpOneLevelOnly) {
  // 1 and 2 delegate to 3, which has no stake; 3's own delegation to 4 passes nothing on.
  const StakingVault vault = vault_of({{account(1), 10 * kCoin}, {account(2), 20 * kCoin}});
  const Table table = stake_election_weights(
      vault, {{account(1), account(3)}, {account(2), account(3)}, {account(3), account(4)}});
  // Account 3 gets 10/5 + 20/5 = 6 and height 0, having no stake of its own. Account 4 gets no
  // row.
  EXPECT_EQ(table, (Table{{account(1), StakeWeightEntry{10, 100}},
                          {account(2), StakeWeightEntry{20, 101}},
                          {account(3), StakeWeightEntry{6, 0}}}));
}

TEST(StakeElectionWeights, BoostOfAStakedDelegateSaturates) {
  StakingVault vault = vault_of({{account(1), 10 * kCoin}});
  // The record is written straight into the vault. The boost of 10/5 = 2 would wrap the weight
  // round to 1 if the sum did not stop at UINT64_MAX.
  vault.stakes[account(2)] = StakeRecord{account(2), core::u128{UINT64_MAX} * kCoin, 0, 7, 7, {}};
  const Table table = stake_election_weights(vault, {{account(1), account(2)}});
  EXPECT_EQ(table.at(account(2)), (StakeWeightEntry{UINT64_MAX, 7}));
}

TEST(StakeElectionWeights, RefreshReplacesTheEngineTable) {
  consensus::ConsensusEngine engine =
      consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  engine.set_stake_weights({{account(9), StakeWeightEntry{5, 5}}});
  const StakingVault vault = vault_of({{account(1), 3 * kCoin}});
  refresh_stake_election_weights(engine, vault, {});
  // The row of account 9 must be gone: the new table is not merged into the old one.
  EXPECT_EQ(engine.stake_weights, (Table{{account(1), StakeWeightEntry{3, 100}}}));
}

}  // namespace
}  // namespace orvane::governance
