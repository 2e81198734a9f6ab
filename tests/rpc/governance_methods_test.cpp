/*
 * Checks how governance proposals and votes are refused, and which transactions they build. The
 * tests publish outputs, balances, proposals and a height into an RpcState, call
 * orv_submitProposal or orv_submitVote, and read either the error or the transaction decoded from
 * the answer. A call without a signature returns a request to sign and queues nothing; the last
 * test signs such a transaction, calls again and finds it in the queue. Refusals are checked in
 * order, so a case further down a table must pass the checks that the cases above it fail.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "core/crypto/sha256.h"
#include "core/rules/lock_data.h"
#include "governance/governance_ledger.h"
#include "governance/supply.h"
#include "inline_support.h"
#include "method_calls.h"
#include "rpc/methods/governance.h"
#include "server_support.h"
#include "method_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using core::TransactionType;
using fixtures::account;
using fixtures::test_key;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Names an output by transaction hash and index, with no amount: the amount comes from the
// published outputs. The nested braces become a JSON object because each inner pair starts with a
// string.
nlohmann::json fee(std::uint8_t fill, std::uint64_t index) {
  return {{"prev_tx_hash", hex64(fill)}, {"output_index", index}};
}

// A kind-1 proposal from `proposer` paid by `fees`.
nlohmann::json proposal_params(const core::Address& proposer, nlohmann::json fees) {
  // The positions are kind, title, description, duration, proposer, execution data and fee
  // outputs. The method reads them by position, so the empty execution data must stay in place for
  // the fees to be found.
  return nlohmann::json::array(
      {1, "Raise the limit", "why", 500, proposer.to_string(), "", std::move(fees)});
}

// A state where account(1) has outputs 1:0 of 1,000 coins and 2:3 of 5 coins.
void fund_account_1(const RpcState& state) {
  // Amounts are text in raw units, 10^18 to the coin: 5 coins are published as
  // 5000000000000000000.
  state.spendable_utxos->set(
      {{account(1).to_string(),
        {RpcUtxo{hex64(1), 0, coins(1'000)}, RpcUtxo{hex64(2), 3, coins(5)}}}});
}

// Walks through the refusals of a fee list, from an empty list to outputs that are fine but too
// small. The entries are looked at one by one, so a flaw in the second is reported even when the
// first is good.
TEST(GovernanceFee, EachNamedOutputIsCheckedInOrder) {
  const RpcState state;
  fund_account_1(state);
  const std::string a1 = account(1).to_string();
  // Two outputs that are published but cannot be spent: an amount that is no whole number of raw
  // units, and a hash that is not hex. They get past the lookup, so the later checks can be
  // reached.
  state.spendable_utxos->write([&](auto& view) {
    view[a1].insert(RpcUtxo{hex64(3), 0, "1.5"});
    view[a1].insert(RpcUtxo{std::string(64, 'g'), 0, "7"});
  });
  using J = nlohmann::json;
  // The lookup ignores letter case, so this finds the published output of 64 small g's and fails
  // only when the hash is decoded. If case mattered, the answer would be "not an unspent output"
  // instead.
  const J upper_g = {{"prev_tx_hash", std::string(64, 'G')}, {"output_index", 0}};
  // A negative index counts as missing, and a 0x prefix is not stripped, so that output is simply
  // not found. The last case names 5 coins against a burn of 1,000: 10^21 raw units needed, 5 *
  // 10^18 selected.
  const std::vector<std::pair<J, RpcError>> cases = {
      {J::array(), {-32001, "Governance action requires selecting a fee UTXO (burns 1 ORVANE)"}},
      {J::array({"not an object"}), {-32602, "Invalid fee UTXO: missing prev_tx_hash"}},
      {J::array({J{{"prev_tx_hash", 5}, {"output_index", 0}}}),
       {-32602, "Invalid fee UTXO: missing prev_tx_hash"}},
      {J::array({fee(1, 0), J{{"prev_tx_hash", hex64(2)}}}),
       {-32602, "Invalid fee UTXO: missing output_index"}},
      {J::array({J{{"prev_tx_hash", hex64(2)}, {"output_index", -3}}}),
       {-32602, "Invalid fee UTXO: missing output_index"}},
      {J::array({J{{"prev_tx_hash", "0x" + hex64(1)}, {"output_index", 0}}}),
       {-32001, "Fee UTXO 0x" + hex64(1) + ":0 is not an unspent output of " + a1}},
      {J::array({fee(2, 4)}),
       {-32001, "Fee UTXO " + hex64(2) + ":4 is not an unspent output of " + a1}},
      {J::array({fee(3, 0)}), {-32001, "Invalid fee UTXO amount"}},
      {J::array({upper_g}), {-32602, "Invalid fee UTXO hash"}},
      {J::array({fee(2, 3)}),
       {-32001,
        "Insufficient funds for governance action: need 1000000000000000000000 raw (1000000000000000000000 "
        "raw burn + 0 lock), selected 5000000000000000000 raw units"}},
  };
  for (const auto& [fees, expected] : cases) {
    EXPECT_EQ(error_of(state, "orv_submitProposal", proposal_params(account(1), fees)), expected)
        << fees;
  }
  // Another sender's outputs are not the proposer's.
  EXPECT_EQ(error_of(state, "orv_submitProposal", proposal_params(account(2), {fee(1, 0)})),
            (RpcError{-32001, "Fee UTXO " + hex64(1) + ":0 is not an unspent output of " +
                                  account(2).to_string()}));
  // None of the refused calls may have left a transaction behind.
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// Fixes the order of the outputs, burn first, then the lock if there is one, then the change, and
// that change appears only when something is left over.
TEST(GovernanceFee, OutputsAreBurnLockThenChange) {
  const RpcState state;
  fund_account_1(state);
  const core::Address a1 = account(1);
  const core::Address burn = governance::burn_address();

  // Exactly the burn: one output. Upper-case hash text matches, and index 2^32 reads as 0.
  const auto exact = decoded_raw(
      result_of(state, "orv_submitProposal",
                proposal_params(a1, nlohmann::json::array({{{"prev_tx_hash", upper(hex64(1))},
                                                            {"output_index", 4294967296ULL}}}))));
  EXPECT_EQ(exact.inputs, (std::vector<core::TxInput>{{fixtures::filled_hash(1), 0, {}}}));
  // 1,000 coins selected and 1,000 burned leave nothing, so no change output of zero is added.
  EXPECT_EQ(exact.outputs, (std::vector<core::TxOutput>{{burn, core::Amount{1'000 * kCoin}, {}}}));

  // An output named twice counts twice; what is left over returns to the sender.
  const auto twice = decoded_raw(result_of(state, "orv_submitProposal",
                                           proposal_params(a1, {fee(2, 3), fee(1, 0), fee(2, 3)})));
  // The inputs keep the order in which they were named. The selection comes to 5 + 1,000 + 5 =
  // 1,010 coins, so 10 come back after the burn of 1,000.
  EXPECT_EQ(twice.inputs.size(), 3u);
  EXPECT_EQ(twice.inputs[0], twice.inputs[2]);
  EXPECT_EQ(twice.outputs, (std::vector<core::TxOutput>{{burn, core::Amount{1'000 * kCoin}, {}},
                                                        {a1, core::Amount{10 * kCoin}, {}}}));

  // The fee function itself with a lock output: burn, lock, change.
  const core::TxOutput lock{a1, core::Amount{2 * kCoin}, core::make_gov_lock(900)};
  // Called directly because a proposal locks nothing, and here the burn can be chosen too. From
  // the 5 coins of output 2:3, 1 is burned and 2 are locked, which leaves 2 as change.
  const auto built =
      select_governance_fee_input(state.spendable_utxos, core::Transaction{}, a1,
                                  std::vector<nlohmann::json>{fee(2, 3)}, lock, kCoin);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->outputs,
            (std::vector<core::TxOutput>{
                {burn, core::Amount{kCoin}, {}}, lock, {a1, core::Amount{2 * kCoin}, {}}}));
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// The order is proposer address, title, the kinds kept for the team address, then the fee. The
// state is empty and its height unset, so the balance rule tested further down does not apply yet.
TEST(Proposals, RefusalsInTheirOrder) {
  const RpcState state;
  const std::string a1 = account(1).to_string();
  const std::string team = core::team_address().to_string();
  const nlohmann::json no_fee = nlohmann::json::array();
  // The first rows have no fee list either and still answer about the address, which shows what is
  // checked first. A title made only of white space is refused, the wide and no-break spaces
  // included, and so is one that is not text. Kinds 1 and 99 are open to any proposer and get as
  // far as the fee; kind 0 gets there only from the team address.
  const std::vector<std::pair<nlohmann::json, RpcError>> cases = {
      {nlohmann::json::array({1, "t", "d", 1000}), {-32602, "Invalid proposer address"}},
      {nlohmann::json::array({1, "t", "d", 1000, 7}), {-32602, "Invalid proposer address"}},
      {nlohmann::json::array({1, "t", "d", 1000, "ov1zz"}), {-32602, "Invalid proposer address"}},
      {nlohmann::json::array({1, " \t ", "d", 1000, a1}), {-32602, "Title is required"}},
      {nlohmann::json::array({1, "\u3000\u00a0\n", "d", 1000, a1}), {-32602, "Title is required"}},
      {nlohmann::json::array({1, 5, "d", 1000, a1}), {-32602, "Title is required"}},
      {nlohmann::json::array({0, "t", "d", 1000, a1}),
       {-32016,
        "Only the team address can submit treasury / ecosystem-grant / team-address proposals"}},
      {nlohmann::json::array({3, "t", "d", 1000, a1}),
       {-32016,
        "Only the team address can submit treasury / ecosystem-grant / team-address proposals"}},
      {nlohmann::json::array({4, "t", "d", 1000, a1}),
       {-32016,
        "Only the team address can submit treasury / ecosystem-grant / team-address proposals"}},
      {nlohmann::json::array({99, "t", "d", 1000, a1, "", no_fee}),
       {-32001, "Governance action requires selecting a fee UTXO (burns 1 ORVANE)"}},
      {nlohmann::json::array({1, "t", "d", 1000, a1, "", no_fee}),
       {-32001, "Governance action requires selecting a fee UTXO (burns 1 ORVANE)"}},
      {nlohmann::json::array({0, "t", "d", 1000, team}),
       {-32001, "Governance action requires selecting a fee UTXO (burns 1 ORVANE)"}},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(error_of(state, "orv_submitProposal", params), expected) << params;
  }
}

// A kind that is not a whole number 0 to 255 was read as kind 0 (a treasury proposal).
TEST(Proposals, AMalformedKindIsRefusedNamingTheKinds) {
  const RpcState state;
  fund_account_1(state);
  const std::string a1 = account(1).to_string();
  const RpcError refusal{
      -32602,
      "Invalid proposal kind: expected a whole number 0 to 255 (0 treasury, 1 parameter change, 3 "
      "ecosystem grant, 4 team address; 2 and 5 to 255 are decided by their vote alone)"};
  using J = nlohmann::json;
  // The text "1" is refused like any other text, and 256 is the first number past the range:
  // nothing is converted or cut to eight bits.
  for (const J& kind :
       {J("text"), J("1"), J(-1), J(1.5), J(nullptr), J(256), J::array({1}), J::object()}) {
    EXPECT_EQ(error_of(state, "orv_submitProposal", J::array({kind, "t", "d", 1000, a1})), refusal)
        << kind;
  }
  // With no params at all the proposer is missing too, yet the kind is what gets reported, so the
  // kind is checked before the address.
  EXPECT_EQ(error_of(state, "orv_submitProposal", J::array()), refusal);
}

// The params carry no fee outputs on purpose: once the balance rule is passed or not yet in force,
// the call fails on the fee instead. That error is the sign that the rule let the proposer
// through.
TEST(Proposals, TheBalanceRuleStartsAtHeight210000) {
  const RpcState state;
  const core::Address a1 = account(1);
  const auto params = proposal_params(a1, nlohmann::json::array());
  const RpcError no_fee{-32001, "Governance action requires selecting a fee UTXO (burns 1 ORVANE)"};
  // The last height without the rule: the proposer has no published balance and still reaches the
  // fee check.
  state.set_chain_height(209'999);
  EXPECT_EQ(error_of(state, "orv_submitProposal", params), no_fee);
  state.set_chain_height(210'000);
  // From this height on the rule applies, and a proposer without a published balance is treated as
  // holding 0.
  EXPECT_EQ(
      error_of(state, "orv_submitProposal", params),
      (RpcError{
          -32001,
          "Proposal submission requires an available balance above 10000000 ORVANE (currently 0.00 ORVANE)"}));
  // The balance must be above the limit, so exactly 10000000 is refused. The message rounds to two
  // decimals: 9999999.996 is shown as 10000000.00 and refused. Text that is no number counts as 0.
  // An empty second field marks the balance that passes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> balances = {
      {"10000000", "10000000.00"},
      {"9999999.996", "10000000.00"},
      {"junk", "0.00"},
      {"10000000.01", std::nullopt}};
  for (const auto& [balance, shown] : balances) {
    state.balances->set({{a1.to_string(), balance}});
    const RpcError expected =
        shown ? RpcError{-32001,
                         "Proposal submission requires an available balance above 10000000 "
                         "ORVANE (currently " +
                             *shown + " ORVANE)"}
              : no_fee;
    EXPECT_EQ(error_of(state, "orv_submitProposal", params), expected) << balance;
  }
}

// Decodes the transaction from the answer and compares it field by field with the params, then
// works out the proposal id by hand.
TEST(Proposals, TheSigningRequestCarriesThePayloadAndItsId) {
  const RpcState state;
  fund_account_1(state);
  const core::Address a1 = account(1);
  const auto answer =
      result_of(state, "orv_submitProposal",
                nlohmann::json::array({1, "  Spaced title ", "about", kU64Max, a1.to_string(),
                                       "0x0xABcd", nlohmann::json::array({fee(1, 0)})}));
  // A nlohmann::json object goes through its keys in sorted order, so the expected list is
  // alphabetical and says nothing about the order in which the method set them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"proposalId", "raw", "signingHash", "summary"}));

  const core::Transaction tx = decoded_raw(answer);
  // Stops the test here if the type is another one, as get_if on the next line would then give a
  // null pointer that is dereferenced at once.
  ASSERT_TRUE(tx.tx_type.is<TransactionType::GovernanceProposal>());
  const core::Bytes& payload = tx.tx_type.get_if<TransactionType::GovernanceProposal>()->payload;
  const auto data = governance::ChainProposalData::from_bytes(payload);
  ASSERT_TRUE(data);
  // The title keeps its outer spaces, although blanks are ignored when deciding whether there is a
  // title. The repeated 0x is stripped from the execution data and mixed-case digits are accepted,
  // which leaves the bytes AB CD. The largest duration comes through unchanged.
  EXPECT_EQ(*data,
            (governance::ChainProposalData{1, "  Spaced title ", "about", kU64Max, {0xAB, 0xCD}}));
  EXPECT_EQ(tx.sender, a1);
  EXPECT_EQ(answer.at("summary").at("from"), a1.to_string());

  // The id is the SHA-256 of a fixed prefix, the sender's address as text and the payload bytes,
  // joined without separators. Changing any of the three, or their order, changes the id of a
  // proposal.
  std::string preimage = "orvane-gov-proposal" + a1.to_string();
  preimage.append(payload.begin(), payload.end());
  const core::Hash id = core::sha256(
      core::ByteSpan(reinterpret_cast<const std::uint8_t*>(preimage.data()), preimage.size()));
  EXPECT_EQ(answer.at("proposalId"), core::to_hex(id.bytes));

  // Execution data that is no hex, and a duration that is no integer, fall back quietly.
  const auto fallback =
      decoded_raw(result_of(state, "orv_submitProposal",
                            nlohmann::json::array({1, "t", "d", 2.5, a1.to_string(), "0xabc",
                                                   nlohmann::json::array({fee(1, 0)})})));
  // The duration 2.5 becomes the default of 1000, and "0xabc", with its odd number of digits,
  // becomes empty execution data.
  EXPECT_EQ(*governance::ChainProposalData::from_bytes(
                fallback.tx_type.get_if<TransactionType::GovernanceProposal>()->payload),
            (governance::ChainProposalData{1, "t", "d", 1000, {}}));
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// A published proposal created at 100 whose vote ends at `end`.
void publish_proposal(const RpcState& state, std::uint8_t fill, std::uint64_t end) {
  // The first entry has another id, a height given as text and no end height. The lookup has to
  // get past it to the second entry, which is the one the votes name.
  state.set_proposals_json(
      {{{"proposalId", hex64(0x77)}, {"createdHeight", "9"}},
       {{"proposalId", hex64(fill)}, {"createdHeight", 100}, {"votingEndHeight", end}}});
}

// The positions are proposal id, choice, voter, fee outputs and weight. The weight is taken as
// JSON, not as a string, so that a test can also send a number. The default fee is the output of
// 1,000 coins that fund_account_1 publishes.
nlohmann::json vote_params(std::string id, nlohmann::json weight,
                           nlohmann::json fees = nlohmann::json::array({fee(1, 0)})) {
  return nlohmann::json::array(
      {std::move(id), 0, account(1).to_string(), std::move(fees), std::move(weight)});
}

// The order is proposal id, voter address, weight, whether the proposal is known, the voting
// window, then the fee. No outputs are published here, which goes unnoticed because the fee is
// checked last.
TEST(Votes, RefusalsInTheirOrder) {
  const RpcState state;
  publish_proposal(state, 0xAB, 400);
  state.set_chain_height(120);
  const std::string id = hex64(0xAB);
  const std::string a1 = account(1).to_string();
  // Cutting one digit leaves 63, which is no hex; cutting two leaves 31 good bytes, which are too
  // few. A weight must be plain digits in text: the number 10^18 and the text "1e18" are refused,
  // and eighteen nines are one raw unit short of a coin. A proposal created at 100 opens at 150,
  // hence the 30 blocks still to go at height 120.
  const std::vector<std::pair<nlohmann::json, RpcError>> cases = {
      {nlohmann::json::array(), {-32602, "Proposal id must be 32 bytes"}},
      {nlohmann::json::array({id.substr(1)}), {-32602, "Invalid proposal id"}},
      {nlohmann::json::array({"zz" + id.substr(2)}), {-32602, "Invalid proposal id"}},
      {nlohmann::json::array({id.substr(2)}), {-32602, "Proposal id must be 32 bytes"}},
      {nlohmann::json::array({id, 1}), {-32602, "Invalid voter address"}},
      {nlohmann::json::array({id, 1, "ov1zz", nullptr, "5"}), {-32602, "Invalid voter address"}},
      {nlohmann::json::array({id, 1, a1}),
       {-32001, "Voting requires locking a weight amount (1 ORVANE minimum)"}},
      {vote_params(id, 1'000'000'000'000'000'000ULL),
       {-32001, "Voting requires locking a weight amount (1 ORVANE minimum)"}},
      {vote_params(id, "0"),
       {-32001, "Voting requires locking a weight amount (1 ORVANE minimum)"}},
      {vote_params(id, "1e18"),
       {-32001, "Voting requires locking a weight amount (1 ORVANE minimum)"}},
      {vote_params(id, std::string(18, '9')), {-32001, "Vote weight must be at least 1 ORVANE"}},
      {vote_params(hex64(0xAC), coins(1)), {-32001, "Proposal not found on this node"}},
      {vote_params(id, coins(1)),
       {-32001, "Voting not open yet: starts at height 150 (30 more block(s)), now 120"}},
  };
  for (const auto& [params, expected] : cases)
    EXPECT_EQ(error_of(state, "orv_submitVote", params), expected) << params;

  // One block before the opening; further down the same vote gets past the window at 150.
  state.set_chain_height(149);
  EXPECT_EQ(
      error_of(state, "orv_submitVote", vote_params(id, coins(1))),
      (RpcError{-32001, "Voting not open yet: starts at height 150 (1 more block(s)), now 149"}));
  // The window ends at 400, so 401 is the first height that is too late.
  state.set_chain_height(401);
  EXPECT_EQ(error_of(state, "orv_submitVote", vote_params(id, coins(1))),
            (RpcError{-32001, "Voting already closed at height 400 (now 401)"}));
  // The fee check comes after the window.
  state.set_chain_height(150);
  EXPECT_EQ(error_of(state, "orv_submitVote", vote_params(id, coins(1), nlohmann::json::array())),
            (RpcError{-32001, "Governance action requires selecting a fee UTXO (burns 1 ORVANE)"}));
}

// Checks the transaction of an accepted vote: one coin burned, the weight locked to the voter, the
// rest returned.
TEST(Votes, AnOpenVoteBurnsOneCoinAndLocksItsWeight) {
  const RpcState state;
  fund_account_1(state);
  publish_proposal(state, 0xAB, 400);
  const core::Address a1 = account(1);
  // The first and the last height of the window; both are still open.
  for (const std::uint64_t height : {150, 400}) {
    state.set_chain_height(height);
    // The id is sent in upper case with a doubled 0x and must still find the proposal; the answer
    // gives it back in plain lower case.
    const auto answer =
        result_of(state, "orv_submitVote", vote_params("0x0x" + upper(hex64(0xAB)), coins(10)));
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"choice", "proposalId", "raw", "signingHash",
                                              "summary", "unlockHeight"}));
    EXPECT_EQ(answer.at("choice"), 0);
    EXPECT_EQ(answer.at("proposalId"), hex64(0xAB));
    // The lock runs 720 blocks past the end of the window, 400 + 720 = 1120. It is the same for a
    // vote at 150 and one at 400, so it does not depend on when the vote is cast.
    EXPECT_EQ(answer.at("unlockHeight"), 1120);
    const core::Transaction tx = decoded_raw(answer);
    EXPECT_EQ(tx.tx_type, core::TransactionType(TransactionType::GovernanceVote{
                              core::encode_vote_choice(fixtures::filled_hash(0xAB), 0)}));
    // From the 1,000 coins, 1 is burned and 10 are locked, which leaves 989 as change.
    EXPECT_EQ(tx.outputs, (std::vector<core::TxOutput>{
                              {governance::burn_address(), core::Amount{kCoin}, {}},
                              {a1, core::Amount{10 * kCoin}, core::make_gov_lock(1120)},
                              {a1, core::Amount{989 * kCoin}, {}}}));
  }
  // The choice defaults to yes, and its low eight bits are taken.
  auto params = vote_params(hex64(0xAB), coins(1));
  // 258 is 256 + 2, so its low eight bits give choice 2. The height is still 400 from the loop, so
  // the window is open for these calls.
  params[1] = 258;
  EXPECT_EQ(result_of(state, "orv_submitVote", params).at("choice"), 2);
  // Text is no choice, so the default 1 is used.
  params[1] = "no";
  EXPECT_EQ(result_of(state, "orv_submitVote", params).at("choice"), 1);
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// Adding 720 to an end five below the largest value would wrap round to 714, a height already
// passed at 1,000, and the lock would be no lock. The sum has to stop at the largest value
// instead.
TEST(Votes, TheUnlockHeightSaturatesForAWindowEndingNearTheLastHeight) {
  const RpcState state;
  fund_account_1(state);
  publish_proposal(state, 0xAB, kU64Max - 5);
  state.set_chain_height(1'000);
  const auto answer = result_of(state, "orv_submitVote", vote_params(hex64(0xAB), coins(1)));
  EXPECT_EQ(answer.at("unlockHeight"), kU64Max);
  // Output 1 is the lock, after the burn; it must carry the same height that the answer reports.
  EXPECT_EQ(decoded_raw(answer).outputs.at(1).lock_data, core::make_gov_lock(kU64Max));
}

// Votes twice with the same params: the first call returns the transaction to sign, the second
// adds the signature and queues it. The 2 coins published cover the burn and the weight exactly.
TEST(Votes, ASignedVoteIsQueued) {
  const auto key = test_key(1);
  // The second call builds the transaction again with the current time in seconds. If the second
  // changes between the calls, the signature belongs to a different transaction and is refused, so
  // the test starts over, at most three times.
  for (int attempt = 0;; ++attempt) {
    // A new state for each attempt, so the queue checked below holds nothing from an earlier one.
    const RpcState state;
    state.spendable_utxos->set({{key.address.to_string(), {RpcUtxo{hex64(1), 0, coins(2)}}}});
    publish_proposal(state, 0xAB, 400);
    state.set_chain_height(200);
    auto params =
        nlohmann::json::array({hex64(0xAB), 1, key.address.to_string(), {fee(1, 0)}, coins(1)});
    const core::Transaction built = decoded_raw(result_of(state, "orv_submitVote", params));
    // The signature goes in as the sixth param, after the weight; the other five must stay as they
    // were for the rebuilt transaction to match the signed one.
    params.push_back(signature_fields(built, key));
    const auto signed_answer = respond(state, "orv_submitVote", params);
    // Tries again only if the call failed and the clock has moved on since the first call. An
    // error within the same second is a real failure and falls through to the assertion.
    if (signed_answer.error && built.timestamp != core::system_unix_seconds() && attempt < 3)
      continue;
    ASSERT_FALSE(signed_answer.error) << signed_answer.error->message;
    const auto queued = state.take_pending_transactions();
    ASSERT_EQ(queued.size(), 1u);
    // The queued transaction must equal the one the test signs for itself, so the method added the
    // signature and changed nothing else.
    EXPECT_EQ(queued[0], fixtures::signed_by(built, key));
    // A signed call answers with the hash alone, without the fields of a signing request.
    EXPECT_EQ(*signed_answer.result, (nlohmann::json{{"txHash", queued[0].hash().to_string()}}));
    break;
  }
}

}  // namespace
}  // namespace orvane::rpc
