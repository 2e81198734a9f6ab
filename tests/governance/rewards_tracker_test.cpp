/*
 * Checks the numbers a RewardsTracker derives from its height and burned total, how init_rewards
 * rebuilds locked rewards, and how the reward epoch length is stored. init_rewards works in two
 * steps: it sums marked outputs of the chain state, then subtracts the unlocks kept in the store.
 * Either source may be missing, and then only its own step is skipped. The epoch length is written
 * by save_governance_rewards but compared by load_governance_ledger, so those tests call both.
 */
#include "governance/rewards_tracker.h"

#include <gtest/gtest.h>

#include "core/rules/reward.h"
#include "governance/ledger_store.h"
#include "governance_fixtures.h"
#include "storage/storage_fixtures.h"

namespace orvane::governance {
namespace {

using namespace testing;
using fixtures::text_bytes;
using storage::testing::open_or_die;
using storage::testing::TempDir;

core::Bytes locked_reward() { return text_bytes(core::ORVANE_LOCKED_REWARD); }

// ASSERT leaves only this helper when it fails; the calling test carries on.
void store_unlocked(const storage::Storage& store, const core::AddressAmountMap& unlocked) {
  ASSERT_TRUE(store
                  .tree_insert(storage::kChainStateTree, text_bytes(kUnlockedRewardsKey),
                               core::encode_address_amount_map(unlocked))
                  .has_value());
}

TEST(RewardsTrackerTest, EconomicsQueries) {
  RewardsTracker tracker;
  EXPECT_EQ(tracker.current_block_reward(), core::block_reward(0).value);
  EXPECT_EQ(tracker.total_mined(), core::cumulative_emission(0).value);
  struct Case {
    std::uint64_t height;
    std::uint64_t epoch;
  };
  // An epoch spans 25246080 blocks, so 25246079 is the last block of epoch 0. Forty spans would
  // give epoch 40, but the result stops at 32, even for the largest height.
  for (const Case c : {Case{0, 0}, Case{25'246'079, 0}, Case{25'246'080, 1},
                       Case{40 * 25'246'080ULL, 32}, Case{~std::uint64_t{0}, 32}}) {
    tracker.height = c.height;
    EXPECT_EQ(tracker.halving_epoch(), c.epoch) << c.height;
  }

  tracker.height = 1000;
  const core::u128 emitted = core::cumulative_emission(1000).value;
  ASSERT_GT(emitted, 0u);
  tracker.burned_total = 7;
  // Burned coins are taken off the emission: with 7 burned at height 1000 the total is emitted -
  // 7.
  EXPECT_EQ(tracker.total_mined(), emitted - 7);
  tracker.burned_total = emitted;
  EXPECT_EQ(tracker.total_mined(), 0u);
  tracker.burned_total = emitted + 1;  // more burned than emitted: the emission itself
  EXPECT_EQ(tracker.total_mined(), emitted);
}

TEST(RewardsTrackerTest, AmountLookupOfAnAbsentAddressIsZero) {
  core::AddressAmountMap map{{account(1), 5}};
  EXPECT_EQ(address_amount_lookup(map, account(1)), 5u);
  EXPECT_EQ(address_amount_lookup(map, account(2)), 0u);
}

TEST(InitRewardsTest, SumsLockedRewardsAndTakesOffStoredUnlocks) {
  TempDir dir;
  storage::Storage store = open_or_die(dir.config());
  const core::Address a = account(1), b = account(2), c = account(3), d = account(4);
  storage::ChainState state;
  // a gets 3 + 4 = 7 coins, less 5 unlocked, leaving 2. b has 4 against 7 unlocked, so its entry
  // disappears instead of going below zero. None of c's three outputs counts: one is spent, one
  // has a byte after the marker and one has no marker.
  add_output(state, a, 3 * kCoin, locked_reward());
  add_output(state, a, 4 * kCoin, locked_reward());
  add_output(state, b, 4 * kCoin, locked_reward());
  add_output(state, c, 9 * kCoin, locked_reward(), /*spent=*/true);
  core::Bytes longer = locked_reward();
  longer.push_back('!');
  add_output(state, c, 9 * kCoin, longer);  // not the marker
  add_output(state, c, 9 * kCoin);
  store_unlocked(store, {{a, 5 * kCoin}, {b, 7 * kCoin}, {d, 1 * kCoin}});

  RewardsTracker tracker;
  tracker.locked_rewards[a] = 100 * kCoin;  // replaced by the sum
  tracker.locked_rewards[d] = 2 * kCoin;    // not in the state: kept, then lowered
  init_rewards(tracker, &state, &store);
  EXPECT_EQ(tracker.locked_rewards,
            (core::AddressAmountMap{{a, 2 * kCoin}, {d, 1 * kCoin}}));  // b: 4 - 7 leaves none
  // The stored unlocks are used up by the subtraction and are not copied into the tracker.
  EXPECT_TRUE(tracker.unlocked_rewards.empty());
}

TEST(InitRewardsTest, MissingPiecesSkipTheirStep) {
  TempDir dir;
  storage::Storage store = open_or_die(dir.config());
  storage::ChainState state;
  add_output(state, account(1), 3 * kCoin, locked_reward());

  RewardsTracker without_store;
  init_rewards(without_store, &state, nullptr);
  EXPECT_EQ(without_store.locked_rewards, (core::AddressAmountMap{{account(1), 3 * kCoin}}));

  // A single byte cannot be decoded as an amount map; the unlock step is then skipped and the sum
  // of 3 coins stays.
  ASSERT_TRUE(
      store
          .tree_insert(storage::kChainStateTree, text_bytes(kUnlockedRewardsKey), core::Bytes{0x05})
          .has_value());
  RewardsTracker undecodable;
  init_rewards(undecodable, &state, &store);
  EXPECT_EQ(undecodable.locked_rewards, (core::AddressAmountMap{{account(1), 3 * kCoin}}));

  store_unlocked(store, {{account(1), kCoin}});
  RewardsTracker without_state;
  // With no chain state there is no sum to replace this entry, so the stored unlock lowers it
  // directly: 10 - 1 = 9 coins.
  without_state.locked_rewards[account(1)] = 10 * kCoin;
  init_rewards(without_state, nullptr, &store);
  EXPECT_EQ(without_state.locked_rewards, (core::AddressAmountMap{{account(1), 9 * kCoin}}));
}

TEST(GovernanceRewardsKeyTest, StoresTheEpochAndWarnsAboutAnotherOne) {
  TempDir dir;
  storage::Storage store = open_or_die(dir.config());
  ASSERT_TRUE(save_governance_rewards(&store, kRewardEpochBlocks).has_value());
  auto stored = store.tree_get(storage::kChainStateTree, text_bytes(kGovernanceRewardsKey));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The epoch length is stored as eight bytes, lowest first: 1440 is 0x05A0, hence A0 05 and six
  // zeros.
  EXPECT_EQ(**stored, (core::Bytes{0xA0, 0x05, 0, 0, 0, 0, 0, 0}));

  GovernanceLedger ledger;
  {
    GovernanceLogs logs;
    // No ledger is stored here, yet the epoch check still runs; the matching value 1440 gives no
    // warning.
    load_governance_ledger(ledger, &store);
    EXPECT_TRUE(logs.lines().empty());
  }
  struct Case {
    core::Bytes value;
    bool warned;
  };
  // 0x0E10 is 3600. Only the first eight bytes are read, so the trailing FF changes nothing, while
  // seven bytes are treated as no value and cause no warning.
  const Case cases[] = {
      {{0x10, 0x0E, 0, 0, 0, 0, 0, 0, 0xFF}, true},  // 3600, with a byte after it
      {{0x10, 0x0E, 0, 0, 0, 0, 0}, false},          // too short to read
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        store.tree_insert(storage::kChainStateTree, text_bytes(kGovernanceRewardsKey), c.value));
    GovernanceLogs logs;
    load_governance_ledger(ledger, &store);
    if (c.warned) {
      EXPECT_EQ(logs.lines(),
                std::vector<LogLine>{runtime_warning(
                    "governance_rewards: ignoring persisted epoch_blocks=3600 in favour of "
                    "canonical 1440")});
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
  EXPECT_TRUE(save_governance_rewards(nullptr, 7).has_value());  // nothing to write to
}

// A refused write is the caller's to raise; the value it would have replaced stays.
TEST(GovernanceRewardsKeyTest, ARefusedWriteIsTheResult) {
  TempDir dir;
  storage::testing::FaultyEnv faulty;
  auto opened = storage::open_storage_in_env(dir.config(), faulty.env.get());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // Written before the faults begin, so there is an old value that the failed write could have
  // damaged.
  ASSERT_TRUE(save_governance_rewards(&*opened, kRewardEpochBlocks).has_value());
  faulty.fs->fail_writes = true;
  auto saved = save_governance_rewards(&*opened, 3600);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), core::ErrorKind::StorageError);
  // Writes work again before the value is read back and the store closes; the bytes must still
  // spell 1440, not 3600.
  faulty.fs->fail_writes = false;
  auto stored = opened->tree_get(storage::kChainStateTree, text_bytes(kGovernanceRewardsKey));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, (core::Bytes{0xA0, 0x05, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace orvane::governance
