/*
 * Tests the treasury view and the withdrawal method against proposals, a chain height and treasury
 * outputs placed in an RpcState. A withdrawal finds its proposal by id, checks its status, kind
 * and payload, waits for the time lock, gathers the largest outputs and queues one unsigned
 * transaction. The refusal test walks these steps in that order, and the payout tests read the
 * transaction back from the queue. Height, proposals and outputs must be in place before a call,
 * since the reply depends on all three.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "governance/governance_ledger.h"
#include "inline_support.h"
#include "method_calls.h"
#include "rpc/methods/treasury.h"
#include "server_support.h"
#include "method_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::account;

const std::string kTreasury = core::treasury_address().to_string();

// A passed treasury proposal `fill` paying `amount` coins to account(2), executable from 500.
nlohmann::json passed_proposal(std::uint8_t fill, std::uint64_t amount) {
  // `amount` is in whole coins, while outputs hold base units. The settlement height is chosen so
  // that 400 + 100 gives the same 500 as `executeAfterHeight`, so either field alone leads to the
  // same time lock.
  return {
      {"proposalId", hex64(fill)},
      {"status", 1},
      {"kind", 0},
      {"settledHeight", 400},
      {"executeAfterHeight", 500},
      {"executionData",
       core::to_hex(governance::TreasuryExecutionData{account(2).to_string(), amount}.to_bytes())}};
}

// The second parameter is the executor who asks for the payout. The money goes to the address in
// the proposal, account 2, not to this one.
nlohmann::json withdraw(std::string id) {
  return nlohmann::json::array({std::move(id), account(1).to_string()});
}

// Their hashes rise with their indexes, so output order is index order.
std::vector<RpcUtxo> one_coin_outputs(std::size_t count) {
  std::vector<RpcUtxo> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Padding to 64 digits makes text order equal numeric order: without it, `a` for 10 would sort
    // after `10` for 16.
    out.push_back(RpcUtxo{fmt::format("{:064x}", i), static_cast<std::uint32_t>(i), coins(1)});
  }
  return out;
}

RpcUtxoList listed(const std::vector<RpcUtxo>& outputs) {
  return RpcUtxoList(outputs.begin(), outputs.end());
}

TEST(Treasury, ViewSumsBalanceAndTheLargestOutputs) {
  const RpcState state;
  EXPECT_EQ(result_of(state, "orv_getTreasury", nlohmann::json::array()),
            (nlohmann::json{{"balance", "0"},
                            {"maxWithdrawable", "0"},
                            {"treasury", kTreasury},
                            {"utxoCount", 0},
                            {"utxos", nlohmann::json::array()}}));

  // One output becomes unreadable and one is worth 5 base units, which leaves 499 whole coins plus
  // 5. The count still includes the unreadable output.
  std::vector<RpcUtxo> outputs = one_coin_outputs(501);
  outputs[0].amount = "junk";
  outputs[1].amount = "+5";
  state.spendable_utxos->set({{kTreasury, listed(outputs)}});
  const auto view = result_of(state, "orv_getTreasury", nlohmann::json::array());
  EXPECT_EQ(view.at("balance"), core::u128_to_decimal(499 * kCoin + 5));
  EXPECT_EQ(view.at("utxoCount"), 501);
  // The list is capped at 500 entries and the unreadable output 0 is the one left out. The rest
  // come in hash order and not by size, since output 1 with its 5 base units stands first.
  ASSERT_EQ(view.at("utxos").size(), 500u);
  EXPECT_EQ(view.at("utxos").front().at("outputIndex"), 1);
  EXPECT_EQ(view.at("utxos").back().at("outputIndex"), 500);

  // One output more than a single withdrawal may spend: the balance counts all 30,001, but only
  // 30,000 can be withdrawn at once.
  state.spendable_utxos->set({{kTreasury, listed(one_coin_outputs(30'001))}});
  const auto large = result_of(state, "orv_getTreasury", nlohmann::json::array());
  EXPECT_EQ(large.at("balance"), coins(30'001));
  EXPECT_EQ(large.at("maxWithdrawable"), coins(30'000));
  EXPECT_EQ(parse_decimal_amounts(
                std::vector<RpcUtxo>{{"", 0, "+7"}, {"", 1, "7.0"}, {"", 2, "-1"}, {"", 3, "0"}}),
            (std::vector<core::u128>{7, 0}));
}

TEST(Treasury, WithdrawalRefusalsInTheirOrder) {
  const RpcState state;
  const std::string id = hex64(0xAB);
  EXPECT_EQ(error_of(state, "orv_submitWithdraw", withdraw(std::string(64, '0'))),
            (RpcError{-32000, "Proposal not found"}));

  // Publishes a changed copy of the proposal behind another one, so the lookup has to match the id
  // and not just take the first entry. Each call starts from an untouched proposal and replaces
  // the list, so changes do not carry over.
  auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json proposal = passed_proposal(0xAB, 5);
    change(proposal);
    state.set_proposals_json({passed_proposal(0x01, 1), proposal});
  };
  with([](nlohmann::json&) {});
  // Well past height 500, so the time lock cannot hide the refusals tested next.
  state.set_chain_height(600);
  // Dropping one digit leaves an odd count, which is not valid hex. Dropping two leaves valid hex
  // of 31 bytes, which fails on length instead, as does a missing id. In the last row "no
  // spendable UTXOs" is the sign of success: the proposal was found and every check before the
  // outputs passed.
  const std::vector<std::pair<nlohmann::json, RpcError>> id_cases = {
      {nlohmann::json::array(), {-32602, "Proposal id must be 32 bytes"}},
      {withdraw(id.substr(1)), {-32602, "Invalid proposal id"}},
      {withdraw(id.substr(2)), {-32602, "Proposal id must be 32 bytes"}},
      {nlohmann::json::array({id}), {-32602, "Invalid executor address"}},
      {nlohmann::json::array({id, "ov1zz"}), {-32602, "Invalid executor address"}},
      {withdraw(hex64(0xAC)), {-32000, "Proposal not found"}},
      // Both prefixes go, and the case of the id does not matter.
      {withdraw("0x0x" + upper(id)), {-32000, "Treasury has no spendable UTXOs"}},
  };
  for (const auto& [params, expected] : id_cases) {
    EXPECT_EQ(error_of(state, "orv_submitWithdraw", params), expected) << params;
  }

  const auto error_with = [&](const std::function<void(nlohmann::json&)>& change) {
    with(change);
    return error_of(state, "orv_submitWithdraw", withdraw(id));
  };
  EXPECT_EQ(error_with([](auto& p) { p["status"] = 3; }),
            (RpcError{-32000, "Proposal is not Passed"}));
  EXPECT_EQ(error_with([](auto& p) { p["kind"] = 4; }),
            (RpcError{-32000, "Proposal kind cannot withdraw from the treasury"}));
  EXPECT_EQ(error_with([](auto& p) { p["executionData"] = "0xab"; }),
            (RpcError{-32000, "Invalid execution data"}));
  EXPECT_EQ(error_with([](auto& p) { p.erase("executionData"); }),
            (RpcError{-32000, "Unsupported execution data"}));
  EXPECT_EQ(error_with([](auto& p) { p["executionData"] = "00"; }),
            (RpcError{-32000, "Unsupported execution data"}));
  EXPECT_EQ(
      error_with([](auto& p) {
        // The payload is well formed, and only the address inside it is unreadable, so this gets
        // past the payload checks.
        p["executionData"] = core::to_hex(governance::TreasuryExecutionData{"ov1zz", 5}.to_bytes());
      }),
      (RpcError{-32000, "Invalid target address"}));
  EXPECT_EQ(error_with([](auto& p) {
              p["executionData"] = core::to_hex(
                  governance::TreasuryExecutionData{account(2).to_string(), 0}.to_bytes());
            }),
            (RpcError{-32000, "Proposal amount is zero"}));

  // The time lock: executeAfterHeight, else settledHeight + 100, else 100.
  const RpcError one_more{
      -32014,
      "Treasury time lock not elapsed: 1 more block(s) to wait (executable from height 500, current height 499)"};
  // One block short of 500. Removing `executeAfterHeight` changes nothing, because the settlement
  // height 400 plus 100 gives the same limit.
  state.set_chain_height(499);
  EXPECT_EQ(error_with([](auto&) {}), one_more);
  EXPECT_EQ(error_with([](auto& p) { p.erase("executeAfterHeight"); }), one_more);
  // A height that is no non-negative integer falls back to the settlement height.
  EXPECT_EQ(error_with([](auto& p) {
              // -1 is passed over, and 399 + 100 = 499 equals the current height. The lock has
              // therefore elapsed, and the call goes on to fail on the missing outputs.
              p["executeAfterHeight"] = -1;
              p["settledHeight"] = 399;
            }),
            (RpcError{-32000, "Treasury has no spendable UTXOs"}));
  // With both heights gone the limit is 100, so height 99 still has one block to wait.
  state.set_chain_height(99);
  EXPECT_EQ(
      error_with([](auto& p) {
        p.erase("executeAfterHeight");
        p.erase("settledHeight");
      }),
      (RpcError{
          -32014,
          "Treasury time lock not elapsed: 1 more block(s) to wait (executable from height 100, current height 99)"}));
  // The limit itself is enough: at exactly 500 the lock no longer holds.
  state.set_chain_height(500);
  EXPECT_EQ(error_with([](auto&) {}), (RpcError{-32000, "Treasury has no spendable UTXOs"}));

  // None of these can be spent: a hash that is not hex, an amount of zero and an unreadable
  // amount. They count as having no outputs, not as an insufficient balance.
  state.spendable_utxos->set(
      {{kTreasury,
        {RpcUtxo{"zz", 0, coins(9)}, RpcUtxo{hex64(1), 0, "0"}, RpcUtxo{hex64(2), 0, "x"}}}});
  EXPECT_EQ(error_with([](auto&) {}), (RpcError{-32000, "Treasury has no spendable UTXOs"}));
  // The total is one base unit short of 3 coins, and the message rounds down to 2.
  state.spendable_utxos->set(
      {{kTreasury, {RpcUtxo{hex64(1), 0, coins(2)}, RpcUtxo{hex64(2), 0, "999999999999999999"}}}});
  EXPECT_EQ(
      error_with([](auto&) {}),
      (RpcError{-32015,
                "Insufficient treasury balance: 2 ORVANE available, proposal requests 5 ORVANE"}));
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

TEST(Treasury, APayoutTakesTheLargestOutputsAndReturnsChangeToTheTreasury) {
  const RpcState state;
  state.set_chain_height(500);
  state.set_proposals_json({passed_proposal(0xAB, 5)});
  // 5 coins are needed. Taking the largest first gives 3 + 3 = 6, so two inputs are enough, 1 coin
  // comes back as change and the one-coin output is untouched. The equal outputs are published in
  // descending hash order, so the order of the inputs below must come from sorting.
  state.spendable_utxos->set({{kTreasury,
                               {RpcUtxo{hex64(1), 0, coins(1)}, RpcUtxo{hex64(3), 1, coins(3)},
                                RpcUtxo{hex64(2), 2, coins(3)}}}});
  // Must exist before the call, or the messages checked below would not be captured.
  LogCapture log;
  EXPECT_EQ(result_of(state, "orv_submitWithdraw", withdraw(hex64(0xAB))),
            (nlohmann::json{{"amount", coins(5)},
                            {"change", coins(1)},
                            {"inputs", 2},
                            {"proposalId", hex64(0xAB)},
                            {"status", "queued"}}));
  const auto queued = state.take_pending_transactions();
  ASSERT_EQ(queued.size(), 1u);
  const core::Transaction& tx = queued[0];
  EXPECT_EQ(tx.tx_type, core::TransactionType(
                            core::TransactionType::TreasuryWithdraw{fixtures::filled_hash(0xAB)}));
  EXPECT_EQ(tx.sender, core::treasury_address());
  // The withdrawal is queued without a signature, with the treasury itself as sender.
  EXPECT_FALSE(tx.signature);
  // Equal amounts are taken in ascending hash order.
  EXPECT_EQ(tx.inputs, (std::vector<core::TxInput>{{fixtures::filled_hash(2), 2, {}},
                                                   {fixtures::filled_hash(3), 1, {}}}));
  // The change output carries these marker bytes as its data, while the payment to account 2
  // carries none.
  const std::string_view marker = core::ORVANE_GOVERNANCE;
  EXPECT_EQ(tx.outputs, (std::vector<core::TxOutput>{{account(2), core::Amount{5 * kCoin}, {}},
                                                     {core::treasury_address(), core::Amount{kCoin},
                                                      core::Bytes(marker.begin(), marker.end())}}));
  EXPECT_TRUE(log.contains(spdlog::level::info, "Treasury withdrawal authorized by executor " +
                                                    account(1).to_string() +
                                                    "; funds debited from treasury " + kTreasury));
  // The log gives the amount in whole coins but the change in base units, so 10^18 here is the one
  // coin returned.
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "RPC: treasury withdrawal queued: proposal=0x" + hex64(0xAB) +
                               " amount=5 ORVANE inputs=2 change=1000000000000000000"));

  // An exact cover has no change output. A grant proposal (kind 3) pays as well.
  nlohmann::json grant = passed_proposal(0xCD, 6);
  grant["kind"] = 3;
  state.set_proposals_json({grant});
  // Queueing the first payout did not alter the published outputs, so the same two are picked
  // again. This time 3 + 3 covers the 6 coins exactly.
  const auto exact = result_of(state, "orv_submitWithdraw", withdraw(hex64(0xCD)));
  EXPECT_EQ(exact.at("change"), "0");
  EXPECT_EQ(exact.at("inputs"), 2);
  EXPECT_EQ(state.take_pending_transactions().at(0).outputs.size(), 1u);
}

TEST(Treasury, AtMostThirtyThousandInputs) {
  const RpcState state;
  state.set_chain_height(500);
  state.spendable_utxos->set({{kTreasury, listed(one_coin_outputs(30'001))}});
  // Every output holds one coin, so a proposal needs as many inputs as it pays coins. The first
  // has enough balance but is one input over the limit, and the second meets the limit exactly.
  state.set_proposals_json({passed_proposal(0xAB, 30'001), passed_proposal(0xCD, 30'000)});
  EXPECT_EQ(
      error_of(state, "orv_submitWithdraw", withdraw(hex64(0xAB))),
      (RpcError{
          -32015,
          "Treasury balance is too fragmented: the largest 30000 UTXOs only cover 30000 ORVANE of the "
          "30001 ORVANE requested"}));
  EXPECT_TRUE(state.take_pending_transactions().empty());
  // The refusal before it left the state usable: the smaller proposal still goes through, with no
  // change and therefore a single output.
  const auto answer = result_of(state, "orv_submitWithdraw", withdraw(hex64(0xCD)));
  EXPECT_EQ(answer.at("inputs"), 30'000);
  EXPECT_EQ(answer.at("change"), "0");
  const auto queued = state.take_pending_transactions();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].inputs.size(), 30'000u);
  EXPECT_EQ(queued[0].outputs.size(), 1u);
}

}  // namespace
}  // namespace orvane::rpc
