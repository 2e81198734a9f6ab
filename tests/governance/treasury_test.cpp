/*
 * Checks the rules for paying out of the treasury and the sum that counts as its balance. The
 * withdrawal tests start from a fixture that passes every rule, change it, and run the validator
 * again on the changed ledger, transaction, height, balance and outputs. Because the starting
 * point is valid, a refusal can be traced to the change just made. The balance test works on its
 * own chain state and needs no proposal.
 */
#include "governance/treasury.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "governance_fixtures.h"

namespace orvane::governance {
namespace {

using namespace testing;

const core::Hash kProposal = filled_hash(0x42);
// Heights in the tests are written relative to this settlement height, which keeps the distance to
// the end of the time lock visible.
constexpr std::uint64_t kSettled = 1000;

core::Bytes governance_marker() { return text_bytes(core::ORVANE_GOVERNANCE); }

// A passed treasury proposal paying 5 coins to account(7), a treasury holding one 8-coin output,
// and a withdrawal that passes every rule at the end of the time lock.
struct Withdrawal {
  GovernanceLedger ledger;
  storage::ChainState state;
  core::Transaction tx;
  // This is the first height that passes: 1100 is accepted and 1099 refused. One case also uses
  // height 5, before the settlement, where an unsigned 5 - 1000 would wrap to a huge elapsed time.
  std::uint64_t height = kSettled + 100;
  // The balance is handed to the validator apart from the outputs, so a test can lower it while
  // the 8-coin output stays in place.
  core::u128 balance = 8 * kCoin;

  Withdrawal() {
    OnChainProposal p;
    p.id = kProposal;
    // Kind 0 may withdraw; the cases below expect kinds 1 and 4 to be refused.
    p.kind = 0;
    p.title = "pay";
    p.proposer = core::team_address();
    p.status = ProposalStatus::Passed;
    p.settled_height = kSettled;
    // The amount here is in whole coins, while outputs carry base units: 5 here must match an
    // output of 5 * kCoin. One case below pays a bare 5 and is refused.
    p.execution_data = TreasuryExecutionData{account(7).to_string(), 5}.to_bytes();
    ledger.proposals.emplace(p.id, p);

    const core::UtxoEntry& funds =
        add_output(state, core::treasury_address(), 8 * kCoin, governance_marker());
    tx = tx_from(core::team_address(), core::TransactionType::TreasuryWithdraw{kProposal});
    // The single input brings in 8 coins, and the outputs split it fully into a 5-coin payout and
    // 3 coins of change. The payout has to come first, since the cases below treat outputs[0] as
    // the payout and outputs[1] as the change.
    tx.inputs.push_back(core::TxInput{funds.tx_hash, funds.output_index, {}});
    tx.outputs = {output_to(account(7), 5 * kCoin),
                  output_to(core::treasury_address(), 3 * kCoin, governance_marker())};
  }

  // Gives a mutable reference into the ledger, so a change made through it is seen by the next
  // check().
  OnChainProposal& proposal() { return ledger.proposals.at(kProposal); }

  // Reads the members at the time of the call, so a test can alter them and check again without
  // rebuilding the fixture.
  core::Result<TreasuryWithdrawal> check() const {
    return validate_treasury_withdrawal(ledger, tx, height, balance, state.utxos);
  }
};

TEST(TreasuryWithdrawalTest, AValidWithdrawalGivesItsRecord) {
  Withdrawal w;
  auto record = w.check();
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(*record, (TreasuryWithdrawal{account(7).to_string(), kProposal, 5}));

  // No change output, a balance equal to the payout and any later height are as good.
  w.tx.outputs.pop_back();
  // Exactly the payout is enough; one base unit less is refused in the last case of the table
  // below.
  w.balance = 5 * kCoin;
  w.height = kSettled + 1'000'000;
  EXPECT_TRUE(w.check().has_value());
}

TEST(TreasuryWithdrawalTest, EachRuleRefusesWithItsOwnText) {
  struct Case {
    const char* message;
    // Applied to a fresh valid withdrawal just before it is checked.
    std::function<void(Withdrawal&)> damage;
  };
  // Where a change breaks more than one rule, the expected text also fixes which rule is tested
  // first, so reordering the validator's checks can fail a case here. The messages are compared in
  // full, and a reworded one must be changed in both places.
  const Case cases[] = {
      {"not a treasury withdrawal",
       [](Withdrawal& w) { w.tx.tx_type = core::TransactionType::Transfer{}; }},
      {"proposal not found",
       [](Withdrawal& w) {
         w.tx.tx_type = core::TransactionType::TreasuryWithdraw{filled_hash(1)};
       }},
      {"proposal is not Passed",
       [](Withdrawal& w) { w.proposal().status = ProposalStatus::Executed; }},
      {"proposal is not Passed", [](Withdrawal& w) { w.proposal().status = ProposalStatus::Open; }},
      {"treasury execution time lock not elapsed", [](Withdrawal& w) { w.height = kSettled + 99; }},
      {"treasury execution time lock not elapsed", [](Withdrawal& w) { w.height = 5; }},
      {"treasury execution time lock not elapsed",
       [](Withdrawal& w) {
         w.proposal().settled_height = ~std::uint64_t{0} - 10;  // the lock must not wrap
         w.height = 50;
       }},
      {"proposal kind cannot withdraw treasury", [](Withdrawal& w) { w.proposal().kind = 1; }},
      {"proposal kind cannot withdraw treasury", [](Withdrawal& w) { w.proposal().kind = 4; }},
      {"invalid execution data",
       [](Withdrawal& w) {
         w.proposal().execution_data = {0x01, 0x02};
       }},
      {"invalid target address",
       [](Withdrawal& w) {
         // These bytes decode, unlike the two in the case before, so the refusal comes from the
         // target address inside them.
         w.proposal().execution_data = TreasuryExecutionData{"ov1zz", 5}.to_bytes();
       }},
      {"withdrawal must have one payout output plus an optional treasury change output",
       [](Withdrawal& w) { w.tx.outputs.clear(); }},
      {"withdrawal must have one payout output plus an optional treasury change output",
       [](Withdrawal& w) {
         // Three outputs, the first of them to the wrong payee: the count is checked first.
         w.tx.outputs.push_back(w.tx.outputs[0]);
         w.tx.outputs[0].recipient = account(8);
       }},
      {"output recipient does not match proposal target",
       [](Withdrawal& w) { w.tx.outputs[0].recipient = account(8); }},
      {"output amount does not match proposal amount",
       [](Withdrawal& w) { w.tx.outputs[0].amount.value = 5 * kCoin - 1; }},
      {"output amount does not match proposal amount",
       [](Withdrawal& w) { w.tx.outputs[0].amount.value = 5; }},
      {"treasury change output must pay the treasury",
       [](Withdrawal& w) { w.tx.outputs[1].recipient = account(8); }},
      {"treasury change output must keep the governance marker",
       [](Withdrawal& w) { w.tx.outputs[1].lock_data = text_bytes("ORVANE_GOVERNANCEX"); }},
      {"withdrawal must spend treasury utxos", [](Withdrawal& w) { w.tx.inputs.clear(); }},
      {"withdrawal must spend treasury utxos",
       [](Withdrawal& w) {
         // One good input beside one of an ordinary output.
         const core::UtxoEntry& other = add_output(w.state, account(9), 50 * kCoin);
         // The valid treasury input stays in the list: a single foreign input is enough to refuse
         // the whole withdrawal.
         w.tx.inputs.push_back(core::TxInput{other.tx_hash, other.output_index, {}});
       }},
      {"withdrawal must spend treasury utxos",
       [](Withdrawal& w) {
         // Belonging to the treasury address is not enough. This output would cover the payout,
         // but it lacks the governance marker.
         const core::UtxoEntry& unmarked = add_output(w.state, core::treasury_address(), 9 * kCoin);
         w.tx.inputs = {core::TxInput{unmarked.tx_hash, unmarked.output_index, {}}};
       }},
      {"withdrawal must spend treasury utxos",
       [](Withdrawal& w) { w.state.utxos.begin()->second.spent = true; }},
      {"withdrawal must spend treasury utxos",
       [](Withdrawal& w) { w.tx.inputs[0].output_index = 77; }},
      {"insufficient treasury balance", [](Withdrawal& w) { w.balance = 5 * kCoin - 1; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that damage from one never carries over to the next.
    Withdrawal w;
    const GovernanceLedger before = w.ledger;
    c.damage(w);
    auto record = w.check();
    // Stops the test here on an unexpected success, because there would be no error to read in the
    // lines below.
    ASSERT_FALSE(record.has_value()) << c.message;
    EXPECT_EQ(record.error().kind(), core::ErrorKind::GovernanceError);
    EXPECT_EQ(record.error().message(), c.message);
  }
}

TEST(TreasuryBalanceTest, SumsUnspentMarkedTreasuryOutputsOnly) {
  storage::ChainState state;
  add_output(state, core::treasury_address(), 4 * kCoin, governance_marker());
  add_output(state, core::treasury_address(), 6 * kCoin, governance_marker());
  add_output(state, core::treasury_address(), 100 * kCoin, governance_marker(), /*spent=*/true);
  add_output(state, core::treasury_address(), 100 * kCoin);         // unmarked
  add_output(state, account(3), 100 * kCoin, governance_marker());  // not the treasury
  // Only 4 + 6 coins qualify. Each of the other three outputs fails a single condition and holds
  // 100 coins, so counting one by mistake would give at least 110.
  EXPECT_EQ(treasury_balance(state), 10 * kCoin);
  EXPECT_EQ(treasury_balance(storage::ChainState{}), 0u);
}

}  // namespace
}  // namespace orvane::governance
