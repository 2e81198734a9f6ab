/*
 * Checks the read-only staking views: election weight, stake records with their deposits, the
 * election unit and the stake root. Tests put a vault, a chain height and sometimes delegations or
 * engine weights into an RpcState, then compare the JSON answers. Stakes are mostly given in whole
 * coins and scaled to base units, while several expected values depend on how the start height and
 * lock length relate to the chain height. Most expectations are literal numbers; roots, texts and
 * some record fields are taken from the vault or the core helpers.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "fixtures/values.h"
#include "governance/staking_vault.h"
#include "inline_support.h"
#include "method_calls.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;
using governance::StakingVault;

constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

// Stakes each amount, given in whole coins, for 100 blocks from `height`. That lock gives unlock
// heights such as 7 + 100 = 107 in the stake root test. A refused stake fails the running test at
// once instead of leaving a vault with less in it.
StakingVault vault_with(const std::vector<std::pair<core::Address, core::u128>>& coins,
                        std::uint64_t height = 1) {
  StakingVault vault;
  for (const auto& [address, amount] : coins)
    EXPECT_TRUE(vault.add_stake(address, amount * kCoin, 100, height));
  return vault;
}

nlohmann::json weight_of(const RpcState& state, const core::Address& address) {
  return result_of(state, "orv_getElectionWeight", nlohmann::json::array({address.to_string()}));
}

// Compares the entire answer, so an added, dropped or renamed field fails here too. Without
// delegations the effective stake equals the stake.
TEST(ElectionWeight, FollowsTheEffectiveStakeInWholeCoins) {
  struct Row {
    core::u128 coins;
    bool eligible;
    std::uint64_t weight;
    double decimal;
  };
  // From the threshold of 1000 coins up, the weight is 1 plus one per 10000 coins, capped at 101.
  // The integer is cut off and the decimal is rounded to one place: 12500 gives 2.25, so 2 and
  // 2.3, and 999999 gives 100.9999, so 100 and 101.0. Below the threshold both stay at 1, which is
  // why 999 shows 1.0 and not 1.1.
  const std::vector<Row> rows = {{0, false, 1, 1.0},
                                 {999, false, 1, 1.0},
                                 {1'000, true, 1, 1.1},
                                 {12'500, true, 2, 2.3},
                                 {15'000, true, 2, 2.5},
                                 {999'999, true, 100, 101.0},
                                 {1'000'000, true, 101, 101.0},
                                 {5'000'000, true, 101, 101.0}};
  for (const Row& row : rows) {
    const RpcState state;
    state.set_chain_height(300);
    // Stakes start at height 200, and the delay of 100 blocks ends exactly at the chain height
    // 300, so no blocks remain. The row of 0 coins sets no vault and covers an address without a
    // record. The 999 row shows that a finished delay alone does not make an address eligible.
    if (row.coins != 0) state.set_staking_vault(vault_with({{account(1), row.coins}}, 200));
    const auto answer = weight_of(state, account(1));
    const auto coins = static_cast<std::uint64_t>(row.coins);
    EXPECT_EQ(answer, (nlohmann::json{{"address", account(1).to_string()},
                                      {"stakedOrvane", coins},
                                      {"delegatedBoostOrvane", 0},
                                      {"effectiveStakeOrvane", coins},
                                      {"thresholdOrvane", 1000},
                                      {"eligible", row.eligible},
                                      {"electionWeight", row.weight},
                                      {"consensusWeight", row.weight},
                                      {"electionWeightDecimal", row.decimal},
                                      {"eligibleAfterDelay", row.eligible},
                                      {"blocksUntilEligible", 0},
                                      {"maxWeight", 101},
                                      {"blockNumber", 300}}))
        << answer.dump();
  }
  // The decimal is a number with a fraction, also where it is whole.
  const RpcState state;
  // Looks at the serialized text because JSON values compare numerically: 1 and 1.0 would be equal
  // in the comparisons above.
  EXPECT_NE(weight_of(state, account(1)).dump().find("\"electionWeightDecimal\":1.0"),
            std::string::npos);
}

// Each delegator's share is rounded down before adding: 99 / 5 gives 19 and 4 / 5 gives 0 twice,
// so the boost is 19. Dividing the sum of 107 coins would give 21. The boost lifts 990 to 1009 and
// so over the threshold.
TEST(ElectionWeight, DelegatorsAddAFifthOfTheirWholeCoinsRoundedDownEach) {
  const RpcState state;
  state.set_chain_height(10);
  state.set_staking_vault(
      vault_with({{account(1), 990}, {account(2), 99}, {account(3), 4}, {account(4), 4}}));
  const std::string delegate = account(1).to_string();
  // The key that is no address must be tolerated and add nothing, and the delegation to account 6
  // must not count for account 1.
  state.delegations->set({{account(2).to_string(), delegate},
                          {account(3).to_string(), delegate},
                          {account(4).to_string(), delegate},
                          {"not an address", delegate},
                          {account(5).to_string(), account(6).to_string()}});
  auto answer = weight_of(state, account(1));
  EXPECT_EQ(answer.at("stakedOrvane"), 990);
  EXPECT_EQ(answer.at("delegatedBoostOrvane"), 19);
  EXPECT_EQ(answer.at("effectiveStakeOrvane"), 1009);
  EXPECT_EQ(answer.at("eligible"), true);
  EXPECT_EQ(answer.at("electionWeightDecimal"), 1.1);
  // Delay: the record started at height 1, so it counts from 101.
  EXPECT_EQ(answer.at("eligibleAfterDelay"), false);
  // The delay ends at 101 and the chain stands at 10, which leaves 91 blocks. The address is
  // eligible by stake and still not eligible after the delay.
  EXPECT_EQ(answer.at("blocksUntilEligible"), 91);

  // Another spelling of the same address parses but matches no view key.
  std::string upper = account(1).to_string();
  // The first three characters keep their case; only the rest of the text is changed.
  for (std::size_t i = 3; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The engine's weight is stored under the usual spelling. The upper-case request still finds the
  // stake, which is looked up by the parsed address, but misses the delegations and this weight,
  // which are keyed by text. It falls back to the local figure: 990 coins lie below the threshold,
  // so 1.
  state.election_weights->set({{delegate, 7}});
  answer = result_of(state, "orv_getElectionWeight", nlohmann::json::array({upper}));
  EXPECT_EQ(answer.at("address"), upper);
  EXPECT_EQ(answer.at("stakedOrvane"), 990);
  EXPECT_EQ(answer.at("delegatedBoostOrvane"), 0);
  EXPECT_EQ(answer.at("electionWeight"), 1);

  // The consensus engine's figure wins where it has one; the decimal stays the local figure.
  answer = weight_of(state, account(1));
  EXPECT_EQ(answer.at("electionWeight"), 7);
  EXPECT_EQ(answer.at("consensusWeight"), 7);
  EXPECT_EQ(answer.at("electionWeightDecimal"), 1.1);
}

// The delay of 100 blocks then ends at height 100, and at height 30 there are 70 left.
TEST(ElectionWeight, WithoutARecordTheDelayCountsFromHeightZero) {
  const RpcState state;
  state.set_chain_height(30);
  const auto answer = weight_of(state, account(1));
  EXPECT_EQ(answer.at("blocksUntilEligible"), 70);
  EXPECT_EQ(answer.at("eligibleAfterDelay"), false);
}

// Both methods must answer alike: a missing or non-string parameter gets the general message,
// while a string that fails to parse passes on the address parser's own error.
TEST(StakeViews, AddressParameterErrors) {
  const RpcState state;
  for (const std::string method : {"orv_getStake", "orv_getElectionWeight"}) {
    EXPECT_EQ(call(state, method, "[]"), err(-32602, "Invalid params: expected address"));
    EXPECT_EQ(call(state, method, "[7]"), err(-32602, "Invalid params: expected address"));
    EXPECT_EQ(call(state, method, R"(["ov1zz"])"),
              err(-32602, core::Address::from_str("ov1zz").error().to_string()));
  }
}

// Two deposits with very different locks share one record. The first unlocks at 10 + 100 = 110 and
// is past its own lock at height 115; the second keeps the record as a whole locked.
TEST(StakeViews, GetStakeShowsTheRecordAndEachDepositsOwnUnlock) {
  const RpcState state;
  state.set_chain_height(115);
  StakingVault vault;
  ASSERT_TRUE(vault.add_stake(account(1), 5 * kCoin, 100, 10));
  ASSERT_TRUE(vault.add_stake(account(1), 7, 6'000'000, 20));
  state.set_staking_vault(vault);
  const auto* record = vault.stake_record(account(1));
  ASSERT_NE(record, nullptr);
  // Guards the unsigned subtraction below, which would wrap round if the record had already
  // unlocked.
  ASSERT_GT(record->unlock_height, 115u);

  const auto answer =
      result_of(state, "orv_getStake", nlohmann::json::array({account(1).to_string()}));
  EXPECT_EQ(answer.at("staked"), core::u128_to_decimal(5 * kCoin + 7));
  // Only the first deposit counts as releasable; the 7 base units of the second are still within
  // their own lock.
  EXPECT_EQ(answer.at("releasable"), core::u128_to_decimal(5 * kCoin));
  EXPECT_EQ(answer.at("totalStaked"), core::u128_to_decimal(5 * kCoin + 7));
  EXPECT_EQ(answer.at("blockIntervalSecs"), 5);
  EXPECT_EQ(answer.at("blockNumber"), 115);
  const std::uint64_t remaining = record->unlock_height - 115;
  // The record keeps the first deposit's start height. The remaining seconds are the remaining
  // blocks times the interval of 5. Amount, lock and unlock height are read from the vault, so
  // this checks how the view presents them and not how the vault merges deposits.
  EXPECT_EQ(answer.at("record"), (nlohmann::json{{"staker", account(1).to_string()},
                                                 {"amount", core::u128_to_decimal(record->amount)},
                                                 {"lockBlocks", record->lock_blocks},
                                                 {"startHeight", 10},
                                                 {"unlockHeight", record->unlock_height},
                                                 {"unlocked", false},
                                                 {"blocksRemaining", remaining},
                                                 {"etaSeconds", remaining * 5},
                                                 {"veFactor", 2},
                                                 {"depositCount", 2}}));
  const auto& first = answer.at("deposits").at(0);
  EXPECT_EQ(first.at("unlockHeight"), 110);
  // The deposit's own lock is over, but the record's later unlock still holds it, so the two flags
  // differ.
  EXPECT_EQ(first.at("ownUnlocked"), true);
  EXPECT_EQ(first.at("effectiveUnlocked"), false);
  EXPECT_EQ(first.at("blocksRemaining"), 0);
  EXPECT_EQ(answer.at("deposits").at(1).at("ownUnlocked"), false);
}

TEST(StakeViews, GetStakeOfARecordWithoutDepositsAndOfAnAddressWithout) {
  const RpcState state;
  state.set_chain_height(50);
  StakingVault vault;
  governance::StakeRecord record;
  record.address = account(1);
  record.amount = 9;
  record.lock_blocks = 40;
  record.height = 10;
  record.unlock_height = 50;
  // Written straight into the map instead of through add_stake, so the record has no deposits, and
  // the vault's total has to be set by hand below.
  vault.stakes[account(1)] = record;
  vault.total_staked = 9;
  state.set_staking_vault(vault);

  auto answer = result_of(state, "orv_getStake", nlohmann::json::array({account(1).to_string()}));
  // The view presents such a record as a single deposit with the record's own amount and height.
  // Unlock height and chain height are both 50, so a stake counts as unlocked at that height and
  // not one block later.
  EXPECT_EQ(answer.at("record").at("depositCount"), 1);
  EXPECT_EQ(answer.at("record").at("unlocked"), true);
  EXPECT_EQ(answer.at("deposits").size(), 1u);
  EXPECT_EQ(answer.at("deposits").at(0).at("amount"), "9");
  EXPECT_EQ(answer.at("deposits").at(0).at("height"), 10);
  EXPECT_EQ(answer.at("releasable"), "9");

  // An address without a record gets a null record and zero amounts, while totalStaked still shows
  // the 9 of the whole vault.
  answer = result_of(state, "orv_getStake", nlohmann::json::array({account(2).to_string()}));
  EXPECT_EQ(answer, (nlohmann::json{{"address", account(2).to_string()},
                                    {"staked", "0"},
                                    {"releasable", "0"},
                                    {"record", nullptr},
                                    {"deposits", nlohmann::json::array()},
                                    {"blockIntervalSecs", 5},
                                    {"totalStaked", "9"},
                                    {"blockNumber", 50}}));
}

// A fresh state answers with height 0 and a unit of 10000. The method takes no parameters, and one
// that is passed is ignored.
TEST(StakeViews, ElectionUnitAndHeight) {
  const RpcState state;
  EXPECT_EQ(call(state, "orv_getStakeElectionUnit", "[]"), ok(R"({"blockNumber":0,"unit":10000})"));
  state.set_stake_election_unit(100'000);
  state.set_chain_height(1'000'000);
  EXPECT_EQ(call(state, "orv_getStakeElectionUnit", R"(["ignored"])"),
            ok(R"({"blockNumber":1000000,"unit":100000})"));
}

// With nothing set, the root is that of an empty vault, and the anchor fields show height 0, the
// default hash and no verification.
TEST(StakeRoot, AnEmptyVaultAnswersTheEmptyRootUnverified) {
  const RpcState state;
  EXPECT_EQ(result_of(state, "orv_getStakeRoot", nlohmann::json::array()),
            (nlohmann::json{{"height", 0},
                            {"tipHash", core::Hash{}.to_string()},
                            {"root", StakingVault{}.stake_root().to_string()},
                            {"verified", false},
                            {"totalStakedRaw", "0"},
                            {"totalStaked", core::format_amount(core::Amount{0})},
                            {"stakerCount", 0},
                            {"stakers", nlohmann::json::array()}}));
}

TEST(StakeRoot, StakersComeInTextOrderBesideTheAnchorAndTheRoot) {
  const RpcState state;
  // Inserted out of order and with a contract address among the accounts, so the sorted result
  // cannot come from insertion order. The amounts add up to 10 coins.
  const StakingVault vault = vault_with(
      {{fixtures::contract_at(1), 3}, {account(2), 2}, {account(1), 1}, {account(0xa0), 4}}, 7);
  state.set_staking_vault(vault);
  // The anchor's height of 42 is separate from height 7, where the stakes began, so mixing up the
  // two would show.
  state.set_stake_anchor(42, fixtures::filled_hash(0xab), true);
  const auto answer = result_of(state, "orv_getStakeRoot", nlohmann::json::array());
  EXPECT_EQ(answer.at("height"), 42);
  EXPECT_EQ(answer.at("tipHash"), fixtures::filled_hash(0xab).to_string());
  EXPECT_EQ(answer.at("verified"), true);
  EXPECT_EQ(answer.at("root"), vault.stake_root().to_string());
  EXPECT_EQ(answer.at("stakerCount"), 4);
  EXPECT_EQ(answer.at("totalStakedRaw"), core::u128_to_decimal(10 * kCoin));
  EXPECT_EQ(answer.at("totalStaked"), "10 ORVANE");
  std::vector<std::string> texts;
  for (const auto& staker : answer.at("stakers")) texts.push_back(staker.at("address"));
  std::vector<std::string> expected = {account(1).to_string(), account(2).to_string(),
                                       account(0xa0).to_string(),
                                       fixtures::contract_at(1).to_string()};
  // Sorted as strings, because the answer promises the order of the address texts.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
  // Which staker comes first depends on the sort, so the expected amounts are looked up in the
  // vault by the address found there. The heights are the same for every staker: since 7,
  // unlocking at 107.
  EXPECT_EQ(answer.at("stakers").at(0),
            (nlohmann::json{{"address", texts[0]},
                            {"sinceHeight", 7},
                            {"staked", core::format_amount(core::Amount{vault.staked_amount(
                                           *core::Address::from_str(texts[0]))})},
                            {"stakedRaw", core::u128_to_decimal(vault.staked_amount(
                                              *core::Address::from_str(texts[0])))},
                            {"unlockHeight", 107}}));
}

}  // namespace
}  // namespace orvane::rpc
