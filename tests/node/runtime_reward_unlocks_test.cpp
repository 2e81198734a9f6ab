// Reward unlocks and activity unlock payouts, and the charge against unlocked rewards that only a
// stored block takes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rules/activity_ledger.h"
#include "core/rules/lock_data.h"
#include "governance/rewards_tracker.h"
#include "node/runtime/reward_unlocks.h"
#include "runtime_fixture.h"
#include "fixtures/log_capture.h"
#include "storage/storage.h"
#include "storage/storage_fixtures.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using Kind = core::TransactionType;

const core::Address kMiner = fixtures::account(0x61);
const core::Address kOther = fixtures::account(0x62);

// The transaction must be a RewardUnlock: the result of get_if is dereferenced unchecked, so tests
// assert the number of transactions before they index into them.
const core::RewardUnlockPayload& unlock_of(const core::Transaction& tx) {
  return *tx.tx_type.get_if<Kind::RewardUnlock>()->payload;
}

// Builds the expected list of named outputs. Output index 0 is fixed here because locked() places
// its outputs there, and the list keeps its order, so a comparison also checks the order in which
// outputs were taken.
std::vector<core::SpentReward> spent(
    std::initializer_list<std::pair<std::uint8_t, core::u128>> outs) {
  std::vector<core::SpentReward> list;
  for (const auto& [fill, amount] : outs) list.emplace_back(fixtures::filled_hash(fill), 0, amount);
  return list;
}

// GoogleTest constructs this fixture anew for each test, so outputs, credits and store health do
// not carry over from one test to the next.
struct Unlocks : ::testing::Test {
  // The runtime member is initialised before this body runs, so state() has a chain state to
  // dereference. A test that resets the chain state must not call state() afterwards.
  Unlocks() { runtime.chain_state.emplace(); }
  storage::ChainState& state() { return *runtime.chain_state; }
  // The fill byte makes up the whole transaction hash and the output index is fixed at 0, so two
  // outputs in one test need different fills to be distinct.
  void locked(std::uint8_t fill, const core::Address& owner, core::u128 amount) {
    place_output(state(), fill, 0, owner, amount, core::ORVANE_LOCKED_REWARD);
  }
  NodeRuntime runtime = make_runtime();
};

// The 5 coins take all 3 of the first output and 2 of the second. Since outputs are named whole,
// the spent list adds up to 7 while the amount stays 5.
TEST_F(Unlocks, AStepUnlockReleasesFromTheOutputsInOrder) {
  locked(0x10, kMiner, 3 * kCoin);
  locked(0x11, kMiner, 4 * kCoin);
  state().pending_step_unlocks[kMiner] = 5 * kCoin;
  const RewardUnlockBatch batch = build_reward_unlocks(runtime);
  ASSERT_EQ(batch.transactions.size(), 1u);
  const core::Transaction& tx = batch.transactions[0];
  EXPECT_EQ(tx.sender, kMiner);
  EXPECT_EQ(tx.timestamp, fixtures::kFixedNow);
  EXPECT_EQ(unlock_of(tx).address, kMiner);
  EXPECT_EQ(unlock_of(tx).amount, 5 * kCoin);
  EXPECT_EQ(unlock_of(tx).spent, spent({{0x10, 3 * kCoin}, {0x11, 4 * kCoin}}))
      << "the last output is named whole";
  EXPECT_TRUE(batch.charges.empty()) << "a step unlock owes nothing to the tracker";
}

// Of the 21 coins placed, only 3 qualify. Letting in either of the other outputs would raise the
// amount to 12, so each exclusion is checked by the same figure.
TEST_F(Unlocks, OnlyUnspentOutputsWithExactlyTheMarkerAreNamed) {
  locked(0x10, kMiner, 3 * kCoin);
  // One character more than the marker, so a test for a mere prefix would wrongly accept this
  // output.
  const std::string longer = std::string(core::ORVANE_LOCKED_REWARD) + "!";
  place_output(state(), 0x11, 0, kMiner, 9 * kCoin, longer);
  locked(0x12, kMiner, 9 * kCoin);
  state().utxos.at({fixtures::filled_hash(0x12), 0}).spent = true;
  // More than the outputs that qualify can give, so the amount below is limited by the outputs and
  // not by the request.
  state().pending_step_unlocks[kMiner] = 20 * kCoin;
  const RewardUnlockBatch batch = build_reward_unlocks(runtime);
  ASSERT_EQ(batch.transactions.size(), 1u);
  EXPECT_EQ(unlock_of(batch.transactions[0]).amount, 3 * kCoin);
  EXPECT_EQ(unlock_of(batch.transactions[0]).spent, spent({{0x10, 3 * kCoin}}));
}

TEST_F(Unlocks, TheChargeIsTakenOnlyWhenCommitted) {
  locked(0x10, kMiner, 3 * kCoin);
  locked(0x11, kMiner, 4 * kCoin);
  runtime.rewards.unlocked_rewards[kMiner] = 10 * kCoin;
  runtime.rewards.unlocked_rewards[kOther] = 2 * kCoin;  // nothing locked: no release

  // kMiner has 10 coins of credit but 3 + 4 = 7 locked, so 7 are released. kOther has credit
  // without a locked output and gets no transaction.
  const RewardUnlockBatch batch = build_reward_unlocks(runtime);
  ASSERT_EQ(batch.transactions.size(), 1u);
  EXPECT_EQ(unlock_of(batch.transactions[0]).amount, 7 * kCoin) << "no more than is locked";
  EXPECT_EQ(runtime.rewards.unlocked_rewards.at(kMiner), 10 * kCoin)
      << "a production step that fails after building has taken nothing";
  EXPECT_EQ(build_reward_unlocks(runtime).transactions, batch.transactions)
      << "the next attempt finds the same credit";

  // The process id keeps test runs going on side by side out of each other's directory, and the
  // removal clears what an earlier run with the same id may have left.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("runtime-unlocks-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  runtime.store = *store;

  // Lowers kMiner's credit by the 7 coins released, 10 - 7 = 3. kOther has no charge in the batch
  // and keeps its 2.
  commit_reward_unlocks(runtime, batch);
  EXPECT_EQ(runtime.rewards.unlocked_rewards,
            (core::AddressAmountMap{{kMiner, 3 * kCoin}, {kOther, 2 * kCoin}}))
      << "lowered by what was released, kept while something is left";
  const core::Bytes key(governance::kUnlockedRewardsKey.begin(),
                        governance::kUnlockedRewardsKey.end());
  // Reads the map back from the store, since a commit that changed only the memory would pass the
  // check above. The outer result says whether the read worked, the inner one whether the key was
  // there.
  auto stored = runtime.store->tree_get(storage::kChainStateTree, key);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(core::decode_address_amount_map(**stored), runtime.rewards.unlocked_rewards);
  EXPECT_TRUE(runtime.store_healthy());

  // A batch with charges and no transactions is enough here: the commit lowers the credit by the
  // charges, 3 - 3 = 0.
  RewardUnlockBatch all;
  all.charges[kMiner] = 3 * kCoin;
  commit_reward_unlocks(runtime, all);
  EXPECT_FALSE(runtime.rewards.unlocked_rewards.contains(kMiner)) << "an entry reaching 0 goes";
  runtime.store.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(Unlocks, AFailedWriteOfTheMapStopsProduction) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("runtime-unlocks-faulty-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  storage::testing::FaultyEnv faulty;
  {
    // The inner scope ends the local result, which leaves runtime.store as the only handle this
    // test holds.
    auto store =
        storage::open_storage_in_env(storage::StorageConfig{dir.string(), 8}, faulty.env.get());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    runtime.store = *store;
  }
  runtime.rewards.unlocked_rewards[kMiner] = 4 * kCoin;
  // Set only after the store is open and the credit is in place, so the failure hits the write of
  // the map and not the setup.
  faulty.fs->fail_writes = true;
  fixtures::LogCapture log({runtime_logger()});
  EXPECT_FALSE(persist_unlocked_rewards(runtime));
  EXPECT_FALSE(runtime.store_healthy()) << "a stale stored map would pay the credit twice";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
  faulty.fs->fail_writes = false;
  // The fixture's runtime outlives the local faulty environment in which the store was opened, so
  // the store has to be released before this function returns.
  runtime.store.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(Unlocks, WithoutAChainStateNothingIsBuilt) {
  runtime.chain_state.reset();
  // Credit is present, so the empty result comes from the missing chain state and not from there
  // being nothing to release.
  runtime.rewards.unlocked_rewards[kMiner] = 10 * kCoin;
  EXPECT_TRUE(build_reward_unlocks(runtime).transactions.empty());
  EXPECT_TRUE(build_activity_unlock_payouts(runtime, {}, {}).empty());
  EXPECT_EQ(runtime.rewards.unlocked_rewards.at(kMiner), 10 * kCoin);
}

TEST(UnlockCap, FollowsTheHolderCount) {
  // The values fit a cap of 50,000 coins that loses a tenth for each full hundred holders: 250
  // holders give 50,000 * 0.9 * 0.9 = 40,500. At 4,400 holders that would be about 485, so the
  // expected 500 is a floor.
  const std::pair<std::uint64_t, core::u128> cases[] = {
      {0, 50'000},   {99, 50'000}, {100, 45'000},   {199, 45'000},
      {250, 40'500}, {4'400, 500}, {1'000'000, 500}};
  for (const auto& [holders, coins] : cases) {
    EXPECT_EQ(activity_unlock_daily_cap(holders), coins * kCoin) << holders << " holders";
  }
}

core::Transaction activity_unlock(const core::Address& who, core::u128 amount, std::uint64_t day) {
  core::ActivityUnlockPayload payload;
  payload.address = who;
  payload.amount = amount;
  payload.day_index = day;
  return core::Transaction::make(fixtures::fixed_clock())
      .with_type(Kind::ActivityUnlock{std::move(payload)});
}

TEST_F(Unlocks, ActivityRequestsAreSummedThenCapped) {
  locked(0x10, kMiner, 40'000 * kCoin);
  locked(0x11, kMiner, 40'000 * kCoin);
  state().activity_ledger =
      core::ActivityLedger({{kMiner, core::ActivityEntry{100'000, 0, 0, 0, 0}}});
  // Two requests by one address for the same day give a single payout: 30,000 + 30,000 = 60,000,
  // cut to the cap of 50,000. The 80,000 coins locked are enough not to be the limit.
  const std::vector<core::Transaction> block{activity_unlock(kMiner, 30'000 * kCoin, 9),
                                             activity_unlock(kMiner, 30'000 * kCoin, 9)};
  const auto payouts = build_activity_unlock_payouts(runtime, block, {});
  ASSERT_EQ(payouts.size(), 1u);
  EXPECT_EQ(unlock_of(payouts[0]).amount, 50'000 * kCoin);

  // What was unlocked that day already takes room under the cap.
  state().activity_ledger =
      core::ActivityLedger({{kMiner, core::ActivityEntry{100'000, 0, 0, 9, 45'000 * kCoin}}});
  // The ledger entry now records 45,000 coins for day 9, the day both requests name, so 50,000 -
  // 45,000 = 5,000 are left.
  const auto later = build_activity_unlock_payouts(runtime, block, {});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(unlock_of(later[0]).amount, 5'000 * kCoin);
}

TEST_F(Unlocks, APoorRequestGetsNothingButSetsTheDay) {
  locked(0x10, kMiner, 60'000 * kCoin);
  locked(0x11, kOther, 60'000 * kCoin);
  // kMiner unlocked the whole cap on day 9 and nothing on day 10.
  state().activity_ledger =
      core::ActivityLedger({{kMiner, core::ActivityEntry{100'000, 0, 0, 9, 50'000 * kCoin}},
                            {kOther, core::ActivityEntry{1, 0, 0, 0, 0}}});
  // The two requests name different days, and one day is used for the whole block. Judged by its
  // own day 9, kMiner would have no room left; under day 10 it has the full 50,000 and gets its
  // 1,000, although the request that brought in day 10 is itself paid nothing.
  const std::vector<core::Transaction> block{activity_unlock(kMiner, 1'000 * kCoin, 9),
                                             activity_unlock(kOther, 1'000 * kCoin, 10)};
  const auto payouts = build_activity_unlock_payouts(runtime, block, {});
  ASSERT_EQ(payouts.size(), 1u) << "kOther's points cover nothing";
  EXPECT_EQ(unlock_of(payouts[0]).address, kMiner);
  EXPECT_EQ(unlock_of(payouts[0]).amount, 1'000 * kCoin) << "day 10 decides: room is whole";
}

TEST_F(Unlocks, OutputsAReleaseNamesAreNotNamedAgain) {
  locked(0x10, kMiner, 5 * kCoin);
  locked(0x11, kMiner, 5 * kCoin);
  state().pending_step_unlocks[kMiner] = 5 * kCoin;
  state().activity_ledger =
      core::ActivityLedger({{kMiner, core::ActivityEntry{100'000, 0, 0, 0, 0}}});
  // The release has to be built first, because the payouts need its transactions to know which
  // outputs are taken. It uses up output 0x10 exactly, 5 of 5 coins.
  const RewardUnlockBatch batch = build_reward_unlocks(runtime);
  ASSERT_EQ(batch.transactions.size(), 1u);
  // The request for 8 coins finds only the 5 of output 0x11. Without the release passed as the
  // last argument, 0x10 would still look available and two transactions of one block could name
  // the same output.
  const auto payouts = build_activity_unlock_payouts(
      runtime, std::vector<core::Transaction>{activity_unlock(kMiner, 8 * kCoin, 1)},
      batch.transactions);
  ASSERT_EQ(payouts.size(), 1u);
  EXPECT_EQ(unlock_of(payouts[0]).amount, 5 * kCoin) << "only the output left over";
  EXPECT_EQ(unlock_of(payouts[0]).spent, spent({{0x11, 5 * kCoin}}));
}

}  // namespace
}  // namespace orvane::node
