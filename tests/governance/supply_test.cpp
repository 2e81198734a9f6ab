/*
 * Checks how coins are counted from the output set, for the whole chain and for one holder. Each
 * test fills a ChainState through add_output and compares one sum with a total worked out by hand.
 * Amounts are chosen so that an output counted or dropped by mistake shifts that total. The
 * balance tests also pass a RewardsTracker, which says how much of a holder's locked rewards has
 * been released.
 */
#include "governance/supply.h"

#include <gtest/gtest.h>

#include "governance_fixtures.h"

namespace orvane::governance {
namespace {

using namespace testing;

TEST(CirculatingSupplyTest, LeavesOutTheBurnTreasuryAndTeamAddresses) {
  storage::ChainState state;
  add_output(state, account(1), 100 * kCoin);
  add_output(state, core::treasury_address(), 30 * kCoin, text_bytes(core::ORVANE_GOVERNANCE));
  add_output(state, burn_address(), 20 * kCoin);
  // Spent outputs are made far larger than the live ones, so counting either would swamp the
  // expected 100 coins.
  add_output(state, account(2), 1000 * kCoin, {}, /*spent=*/true);
  add_output(state, burn_address(), 1000 * kCoin, {}, /*spent=*/true);
  EXPECT_EQ(circulating_supply(state), 100 * kCoin);

  // Locked outputs of every kind circulate; the team address does not.
  add_output(state, account(3), 1 * kCoin, text_bytes(core::ORVANE_LOCKED_REWARD));
  // With 1, 2 and 4 coins for the three lock kinds, a wrong total shows which kind was dropped:
  // 100 + 1 + 2 + 4 = 107.
  add_output(state, account(3), 2 * kCoin, core::make_stake_lock(10));
  add_output(state, account(3), 4 * kCoin, core::make_gov_lock(10));
  add_output(state, core::team_address(), 500 * kCoin);
  EXPECT_EQ(circulating_supply(state), 107 * kCoin);

  EXPECT_EQ(circulating_supply(storage::ChainState{}), 0u);
}

TEST(CirculatingSupplyTest, BurnAddressIsTheE1Account) {
  core::AddressPayload payload;
  payload.fill(0xE1);
  EXPECT_EQ(burn_address(), core::Address::account_from_payload(payload));
}

TEST(AvailableBalanceTest, SubtractsWhatIsStillLocked) {
  const core::Address holder = account(1);
  storage::ChainState state;
  add_output(state, holder, 50 * kCoin);
  add_output(state, holder, 12 * kCoin, text_bytes(core::ORVANE_LOCKED_REWARD));
  add_output(state, holder, 8 * kCoin, text_bytes(core::ORVANE_LOCKED_REWARD));
  // The low lock value makes no difference: these 10 coins stay out of both sums below.
  add_output(state, holder, 10 * kCoin, core::make_stake_lock(5));  // long since unlockable
  add_output(state, holder, 3 * kCoin, core::make_gov_lock(1'000'000));
  add_output(state, holder, 900 * kCoin, {}, /*spent=*/true);
  add_output(state, account(2), 900 * kCoin);
  RewardsTracker tracker;
  tracker.unlocked_rewards[holder] = 5 * kCoin;
  // 83 in all, 20 - 5 still locked from rewards, 3 vote-locked, 10 staked.
  EXPECT_EQ(address_balance_breakdown(state, tracker, holder), 55 * kCoin);

  // The locked part stops at zero: 83 - 0 - 3 - 10 = 70. Letting 20 - 30 go negative would give
  // 80.
  tracker.unlocked_rewards[holder] = 30 * kCoin;  // more than the locked rewards
  EXPECT_EQ(address_balance_breakdown(state, tracker, holder), 70 * kCoin);

  EXPECT_EQ(available_balance_lookup(&state, tracker)(holder), 70 * kCoin);
  // Without a chain state the lookup still answers, with zero for the holder.
  EXPECT_EQ(available_balance_lookup(nullptr, tracker)(holder), 0u);
}

TEST(AvailableBalanceTest, OnlyLockedOutputsGiveZero) {
  const core::Address holder = account(1);
  storage::ChainState state;
  add_output(state, holder, 10 * kCoin, core::make_stake_lock(5));
  add_output(state, holder, 3 * kCoin, core::make_gov_lock(5));
  add_output(state, holder, 8 * kCoin, text_bytes(core::ORVANE_LOCKED_REWARD));
  RewardsTracker tracker;
  // The tracker has released nothing, so all 21 coins are held back.
  EXPECT_EQ(address_balance_breakdown(state, tracker, holder), 0u);
  EXPECT_EQ(address_balance_breakdown(state, tracker, account(9)), 0u);
}

}  // namespace
}  // namespace orvane::governance
