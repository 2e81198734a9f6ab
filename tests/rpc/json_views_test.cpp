/*
 * Compares the JSON that the record and staking view functions build from core and governance
 * values with exact text. The functions are called directly on values made here or by the
 * fixtures, with no server state in between. Amounts are expected as decimal strings, so the full
 * 128-bit range survives, and object keys appear in sorted order because the JSON library keeps
 * them so. Several cases sit at the edge of a range, where a height or a time must stop at the
 * largest 64-bit value instead of wrapping round.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/amount.h"
#include "core/rules/lock_data.h"
#include "fixtures/bytes.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "rpc/record_views.h"
#include "rpc/staking_views.h"

namespace orvane::rpc {
namespace {

using fixtures::account;
using nlohmann::json;

// Wraps the list in one json array first, so an empty list gives [] and a whole answer can be
// compared as a single text.
std::string dump(const JsonList& list) { return json(list).dump(); }

// The address text in quotes, for splicing into expected JSON.
std::string q(const core::Address& a) { return "\"" + a.to_string() + "\""; }

// Without a lock argument the output is a plain one, which the locked-output view treats as a
// transfer or as change.
core::TxOutput output(std::uint8_t to, core::u128 amount, core::Bytes lock = {}) {
  return core::TxOutput{account(to), core::Amount{amount}, std::move(lock)};
}

TEST(RecordViews, TransactionsCountTheirInputsAndListTheirOutputs) {
  const auto coinbase = fixtures::coinbase_for(3, account(1), fixtures::kFixedNow);
  core::Transaction spend;
  spend.timestamp = fixtures::kFixedNow;
  // The two inputs differ in hash and index, so a view that repeated the first or numbered them by
  // position would fail.
  spend.inputs = {{coinbase.hash(), 0, {}}, {fixtures::filled_hash(9), 4, {}}};
  // The amounts are the two ends of the range, 0 and 2^128 - 1; the larger one would lose digits
  // as a JSON number read into a double.
  spend.outputs = {output(2, 0), output(3, core::kU128Max)};
  const std::vector<core::Transaction> txs = {coinbase, spend};

  // Drops the leading 0x, since the transaction view writes bare hashes.
  const std::string coinbase_hex = coinbase.hash().to_string().substr(2);
  // Taken from the coinbase itself, so this test does not depend on what the reward rule pays.
  const std::string reward = core::u128_to_decimal(coinbase.outputs.at(0).amount.value);
  EXPECT_EQ(
      dump(transaction_to_json(txs)),
      R"([{"hash":")" + coinbase_hex + R"(","inputs":0,"isCoinbase":true,"outputs":[{"amount":")" +
          reward + R"(","recipient":)" + q(account(1)) + R"(}]},{"hash":")" +
          spend.hash().to_string().substr(2) +
          R"(","inputs":2,"isCoinbase":false,"outputs":[{"amount":"0","recipient":)" +
          q(account(2)) + R"(},{"amount":"340282366920938463463374607431768211455","recipient":)" +
          q(account(3)) + "}]}]");
  // The input spending the coinbase names it with the prefix the transaction view leaves out.
  EXPECT_EQ(
      dump(input_to_json(spend.inputs)),
      R"([{"outputIndex":0,"prevTxHash":"0x)" + coinbase_hex +
          R"("},{"outputIndex":4,"prevTxHash":"0x0909090909090909090909090909090909090909090909090909090909090909"}])");
  EXPECT_EQ(dump(transaction_to_json({})), "[]");
  EXPECT_EQ(dump(address_amount_to_json(spend.outputs)),
            R"([{"address":)" + q(account(2)) + R"(,"amount":"0"},{"address":)" + q(account(3)) +
                R"(,"amount":"340282366920938463463374607431768211455"}])");
}

TEST(RecordViews, LockedOutputsLeaveOutOnlyPlainChangeToTheSender) {
  // The sender is passed as address text, not as an Address.
  const std::string sender = account(1).to_string();
  // The amounts 10 to 14 serve as labels: the expected text shows by amount which outputs were
  // kept.
  const std::vector<core::TxOutput> outputs = {
      output(1, 10),                                                    // change: left out
      output(1, 11, core::make_stake_lock(500)),                        // listed as stake
      output(1, 12, fixtures::text_bytes(core::ORVANE_LOCKED_REWARD)),  // left out
      output(1, 13, core::make_gov_lock(7)),                            // governance
      output(2, 14, fixtures::text_bytes(core::ORVANE_LOCKED_REWARD)),  // other: transfer
  };
  // An output back to the sender is listed only when it carries a stake or governance lock, so 10
  // and 12 disappear. The output of 14 has the same reward lock as 12 but goes to someone else, so
  // it stays and is typed as a transfer.
  EXPECT_EQ(dump(locked_output_to_json(outputs, sender)),
            R"([{"amount":"11","lockType":"stake","recipient":)" + q(account(1)) +
                R"(},{"amount":"13","lockType":"governance","recipient":)" + q(account(1)) +
                R"(},{"amount":"14","lockType":"transfer","recipient":)" + q(account(2)) + "}]");
  // Without a sender nothing can be recognised as change, so all five outputs are listed, and the
  // former change is a transfer.
  EXPECT_EQ(locked_output_to_json(outputs, std::nullopt).size(), 5u);
  EXPECT_EQ(locked_output_to_json(outputs, std::nullopt)[0]["lockType"], "transfer");
}

// Two functions give the same data under different key names, outputIndex and txHash against
// output_index and tx_hash. Clients read these names, so the styles must not be merged.
TEST(RecordViews, UtxosInBothKeyStyles) {
  const std::vector<RpcUtxo> utxos = {{"ab01", 3, "1000"}, {"cd02", 0, "0"}};
  EXPECT_EQ(
      dump(utxo_to_json(utxos)),
      R"([{"amount":"1000","outputIndex":3,"txHash":"ab01"},{"amount":"0","outputIndex":0,"txHash":"cd02"}])");
  EXPECT_EQ(
      utxo_list_to_json(RpcUtxoList(utxos.begin(), utxos.end())).dump(),
      R"([{"amount":"1000","output_index":3,"tx_hash":"ab01"},{"amount":"0","output_index":0,"tx_hash":"cd02"}])");
  EXPECT_EQ(utxo_list_to_json({}).dump(), "[]");
}

TEST(RecordViews, ContractLogsWithAndWithoutTheirContract) {
  // The second topic is empty and must stay in the list as "", because dropping it would shift the
  // position of any topic after it.
  const core::ContractLog log{fixtures::contract_at(4), {{0xde, 0xad}, {}}, {0x01, 0xff}, 77};
  const core::ContractLog bare{fixtures::contract_at(5), {}, {}, 0};
  EXPECT_EQ(
      dump(contract_log_to_json(std::vector{log, bare})),
      R"([{"blockHeight":77,"data":"01ff","topics":["dead",""]},{"blockHeight":0,"data":"","topics":[]}])");
  // This view adds the contract's address, which the one above leaves out.
  EXPECT_EQ(dump(contract_call_log_to_json(std::vector{log})),
            R"([{"blockHeight":77,"contract":)" + q(fixtures::contract_at(4)) +
                R"(,"data":"01ff","topics":["dead",""]}])");
}

// The execution height is the settled height plus 100: 1000 gives 1100, and a proposal not yet
// settled, at 0, gives 100. Vote tallies appear twice, as a rounded coin figure for display and as
// the exact base units in raw.
TEST(StakingViews, ProposalsShowCodesTalliesAndTheExecutionHeight) {
  governance::OnChainProposal settled;
  settled.id = fixtures::filled_hash(0xab);
  settled.kind = 2;
  settled.title = "Fund";
  settled.description = "d";
  settled.proposer = account(1);
  settled.created_height = 10;
  settled.voting_end_height = 60;
  settled.yes_votes = fixtures::kOneAndAHalfCoins;
  settled.voters = {account(2), account(3)};
  settled.status = governance::ProposalStatus::Passed;
  settled.settled_height = 1000;
  settled.execution_data = {0x0a};
  governance::OnChainProposal open;
  open.proposer = account(4);
  governance::OnChainProposal late = open;
  // Adding 100 to this height would pass the 64-bit limit by 50 and wrap to a small number; the
  // view must stop at UINT64_MAX instead.
  late.settled_height = UINT64_MAX - 49;

  const auto views = proposal_to_json(std::vector{settled, open, late});
  EXPECT_EQ(views[0]["proposalId"],
            "abababababababababababababababababababababababababababababababab");
  EXPECT_EQ(
      views[0].dump(),
      R"({"abstainVotes":{"orvane":0.0,"raw":"0"},"createdHeight":10,"description":"d","executeAfterHeight":1100,)"
      R"("executionData":"0a","kind":2,"noVotes":{"orvane":0.0,"raw":"0"},)"
      R"("proposalId":"abababababababababababababababababababababababababababababababab","proposer":)" +
          q(account(1)) +
          R"(,"settledHeight":1000,"status":1,"title":"Fund","voterCount":2,"voters":[)" +
          q(account(2)) + "," + q(account(3)) +
          R"(],"votingEndHeight":60,"yesVotes":{"orvane":1.5,"raw":"1500000000000000000"}})");
  EXPECT_EQ(views[1]["executeAfterHeight"], 100u);
  EXPECT_EQ(views[1]["voterCount"], 0u);
  EXPECT_EQ(views[1]["voters"].dump(), "[]");
  // Status is written as a number, 0 for a fresh proposal and 1 for the passed one above.
  EXPECT_EQ(views[1]["status"], 0u);
  EXPECT_EQ(views[2]["executeAfterHeight"], UINT64_MAX);
}

TEST(StakingViews, DepositsAgainstTheCurrentHeight) {
  // At height 120 this record has 150 - 120 = 30 blocks left, and at 5 seconds a block that makes
  // 150 seconds.
  governance::StakeRecord record;
  record.address = account(1);
  record.amount = 5;
  record.height = 100;
  record.lock_blocks = 50;
  record.unlock_height = 150;
  // Without deposits the record's own figures make the one deposit.
  EXPECT_EQ(
      json(stake_deposit_to_json(record.deposits(), record, 120, 5)).dump(),
      R"([{"amount":"5","blocksRemaining":30,"effectiveUnlockHeight":150,"effectiveUnlocked":false,)"
      R"("etaSeconds":150,"height":100,"lockBlocks":50,"ownUnlocked":false,"unlockHeight":150}])");

  // Each row gives amount, height, lock length and unlock height. Read at height 150, the first is
  // long past, the second is exactly due and the third is locked until the end of the range.
  const std::vector<governance::StakeDeposit> deposits = {
      {7, 1, 10, 11}, {8, 2, 148, 150}, {9, 3, UINT64_MAX, UINT64_MAX}};
  const auto views = stake_deposit_to_json(deposits, record, 150, 5);
  // The unlock height of 11 lies below 150, so an unsigned subtraction would wrap; the view has to
  // give 0.
  EXPECT_EQ(views[0]["blocksRemaining"], 0u);
  EXPECT_EQ(views[0]["etaSeconds"], 0u);
  EXPECT_EQ(views[0]["ownUnlocked"], true);
  EXPECT_EQ(views[1]["ownUnlocked"], true);  // exactly at the unlock height
  EXPECT_EQ(views[1]["effectiveUnlocked"], true);
  EXPECT_EQ(views[2]["blocksRemaining"], UINT64_MAX - 150);
  // Five times the remaining blocks does not fit 64 bits, so the time is capped rather than
  // wrapped.
  EXPECT_EQ(views[2]["etaSeconds"], UINT64_MAX);
}

// The list follows the map's order by address, not the order of insertion.
TEST(StakingViews, StakersInVaultOrder) {
  std::map<core::Address, governance::StakeRecord> stakes;
  stakes[account(2)] =
      governance::StakeRecord{account(2), 3 * core::kBaseUnitsPerCoin, 0, 4, 9, {}};
  stakes[account(1)] =
      governance::StakeRecord{account(1), fixtures::kOneAndAHalfCoins, 0, 7, 8, {}};
  const auto views = staker_to_json(stakes);
  ASSERT_EQ(views.size(), 2u);
  // Which account's address sorts first is not assumed: the index is worked out from the map, so
  // the test holds for either order.
  const auto& first = views[stakes.begin()->first == account(1) ? 0 : 1];
  EXPECT_EQ(
      first.dump(),
      R"({"address":)" + q(account(1)) +
          R"(,"sinceHeight":7,"staked":"1.5 ORVANE","stakedRaw":"1500000000000000000","unlockHeight":8})");
  const auto& whole = views[stakes.begin()->first == account(1) ? 1 : 0];
  // A whole amount is written without a decimal part, while the raw text keeps the base units.
  EXPECT_EQ(whole["staked"], "3 ORVANE");
  EXPECT_EQ(whole["stakedRaw"], "3000000000000000000");
}

TEST(StakingViews, SlashOutcomesFilteredByOffender) {
  // The slashed 100 splits into 60 burned and 40 for the reporter. The downtime case has no
  // reporter, so its whole 5 is burned.
  governance::SlashOutcome with_reporter{
      account(1), account(9), core::SlashOffense::ForkAttack, 40, 100, 60, 40, 900, {}};
  governance::SlashOutcome downtime{
      account(2), std::nullopt, core::SlashOffense::Downtime, 41, 5, 5, 0, 0, {}};
  const std::vector history = {with_reporter, downtime};
  // Filtering by account 2 leaves one entry, and its missing reporter is written as null, with the
  // key still present.
  EXPECT_EQ(
      json(slash_outcome_to_json(history, account(2))).dump(),
      R"([{"burnedRaw":"5","height":41,"offender":)" + q(account(2)) +
          R"(,"offense":"Downtime","remainingStakeRaw":"0","reporter":null,"reporterRewardRaw":"0","slashedRaw":"5"}])");
  const auto all = slash_outcome_to_json(history, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["offense"], "ForkAttack");
  EXPECT_EQ(all[0]["reporter"], account(9).to_string());
  // An offender with no history gives an empty list, not an error.
  EXPECT_TRUE(slash_outcome_to_json(history, account(3)).empty());
}

}  // namespace
}  // namespace orvane::rpc
