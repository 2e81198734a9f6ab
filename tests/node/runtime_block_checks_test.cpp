// The per-block dividend and treasury checks, with the distribution figures worked out by hand.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rules/lock_data.h"
#include "fixtures/log_capture.h"
#include "governance/governance_ledger.h"
#include "node/runtime/block_checks.h"
#include "runtime_fixture.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using fixtures::LogCapture;
using Kind = core::TransactionType;

// Runs the dividend and treasury checks against in-memory runtimes and compares both the verdict
// and the exact log lines. The dividend tests fill the stake ledger's vault, ask for the payouts
// at a height, then wrap right and wrong payouts in blocks for the gate, which compares them only
// while the ledger's tip is the block's parent and the ledger is not dirty. The treasury tests
// place outputs and passed proposals through a small fixture and check blocks of withdrawals
// against them. In both halves the state has to be set up before the check is called, since the
// verdict is derived from it.
core::TxOutput payout(const core::Address& to, core::u128 amount) {
  core::TxOutput out;
  out.recipient = to;
  out.amount = core::Amount{amount};
  return out;
}

// A vault whose stakers have these ve weights: a tier-1 stake of the weight itself.
governance::StakingVault vault_of(
    const std::vector<std::pair<core::Address, core::u128>>& stakers) {
  governance::StakingVault vault;
  for (const auto& [address, weight] : stakers) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one. A refused stake is reported and the loop goes
    // on.
    EXPECT_TRUE(vault.add_stake(address, weight, 100, 1).has_value());
  }
  return vault;
}

TEST(Dividends, ThePartsFigures) {
  NodeRuntime runtime = make_runtime();
  const core::Address a = fixtures::account(0x31);
  const core::Address b = fixtures::account(0x32);
  // The expected lists below put a before b, so they hold only if a really is the smaller address.
  ASSERT_LT(a, b);

  // The stakers are handed over with b first, yet the payouts come out by address. Shares are cut
  // to whole coins: 10 x 2 / 3 is 6.67 and pays 6, so 9 of the 10 coins are paid.
  runtime.stake_ledger.vault = vault_of({{b, 1 * kCoin}, {a, 2 * kCoin}});
  EXPECT_EQ(compute_dividend_payouts(runtime, 1440, 10 * kCoin),
            (std::vector<core::TxOutput>{payout(a, 6 * kCoin), payout(b, 3 * kCoin)}))
      << "10 x 2 / 3 = 6 and 10 x 1 / 3 = 3; one coin stays";

  // Weights are cut to whole coins before the division, the total as well as each share: 3.7 + 1 =
  // 4.7 counts as 4, so a gets 100 x 3 / 4 = 75 and b gets 100 x 1 / 4 = 25.
  runtime.stake_ledger.vault = vault_of({{a, 37 * kCoin / 10}, {b, 1 * kCoin}});
  EXPECT_EQ(compute_dividend_payouts(runtime, 2880, 100 * kCoin),
            (std::vector<core::TxOutput>{payout(a, 75 * kCoin), payout(b, 25 * kCoin)}))
      << "4.7 coins of weight count as 4, 3.7 as 3";

  // The total of 2.5 coins counts as 2 and b's half coin as 0, so a takes 10 x 2 / 2 = 10. The
  // zero entry matters because the block gate compares payout lists, and a list without it would
  // differ.
  runtime.stake_ledger.vault = vault_of({{a, 2 * kCoin}, {b, kCoin / 2}});
  EXPECT_EQ(compute_dividend_payouts(runtime, 1440, 10 * kCoin),
            (std::vector<core::TxOutput>{payout(a, 10 * kCoin), payout(b, 0)}))
      << "a weight under one coin gets a payout of 0, kept in the list";
}

TEST(Dividends, NothingIsDueOffTheGridOrWithoutWeight) {
  NodeRuntime runtime = make_runtime();
  runtime.stake_ledger.vault = vault_of({{fixtures::account(0x31), kCoin}});
  LogCapture log({runtime_logger()});
  // Height 0 is a multiple of 1440 too, but no distribution falls on it. Like 1441, it yields no
  // value and logs nothing, although the vault holds a full coin of weight.
  EXPECT_FALSE(compute_dividend_payouts(runtime, 0, 10 * kCoin));
  EXPECT_FALSE(compute_dividend_payouts(runtime, 1441, 10 * kCoin));
  EXPECT_TRUE(log.lines().empty());

  runtime.stake_ledger.vault = {};
  EXPECT_FALSE(compute_dividend_payouts(runtime, 1440, 10 * kCoin));
  // Half a coin is a weight above zero that still truncates to a total of 0, which could not serve
  // as a divisor. It therefore takes a skip of its own, with a different message from the empty
  // vault's.
  runtime.stake_ledger.vault = vault_of({{fixtures::account(0x31), kCoin / 2}});
  EXPECT_FALSE(compute_dividend_payouts(runtime, 1440, 10 * kCoin));
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "Dividend #1 (h=1440): vault=10000000000.00 recipients=0 total_ve=0 (no eligible "
                "ve_weight), skipping",
                "Dividend #1 (h=1440): vault=10000000000.00 total_ve<1 ORVANE, skipping"}));
}

// One staker more than the cap, all of equal weight, so the size of the share cannot decide who is
// dropped and the address has to break the tie.
TEST(Dividends, Over4096StakersTheSmallestShareWithTheLargestAddressIsCut) {
  NodeRuntime runtime = make_runtime();
  std::vector<std::pair<core::Address, core::u128>> stakers;
  for (std::uint32_t i = 0; i < 4097; ++i) {
    core::AddressPayload payload{};
    // The index is spread over two bytes because one byte would repeat after 256 stakers. The last
    // index, 4096, becomes 0x10 0x00.
    payload[0] = static_cast<std::uint8_t>(i >> 8);
    payload[1] = static_cast<std::uint8_t>(i);
    stakers.emplace_back(core::Address::account_from_payload(payload), kCoin);
  }
  runtime.stake_ledger.vault = vault_of(stakers);
  // The stakes are keyed by address in an ordered map, so the last key is the address expected to
  // lose the tie.
  const core::Address largest = runtime.stake_ledger.vault.stakes.rbegin()->first;
  LogCapture log({runtime_logger()});
  // A vault of 4097 coins over a total weight of 4097 gives each staker exactly 1 coin, so
  // rounding plays no part in the cut.
  const auto due = compute_dividend_payouts(runtime, 1440, 4097 * kCoin);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 4096u);
  // Choosing whom to drop goes by share, but the list returned must still be in address order, as
  // it is below the cap.
  EXPECT_TRUE(std::is_sorted(due->begin(), due->end(), [](const auto& x, const auto& y) {
    return x.recipient < y.recipient;
  }));
  for (const core::TxOutput& out : *due) EXPECT_NE(out.recipient, largest);
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{
                "Dividend #1: 4097 eligible stakers exceeds the 4096 payout cap; smallest shares "
                "are dropped (burned with the vault remainder)"});
}

// A block at `height` on `parent` carrying the dividend transactions given.
core::Block dividend_block(std::uint64_t height, const core::Hash& parent,
                           std::vector<core::Transaction> txs) {
  // Height, parent and transactions are what the cases vary; the other header fields keep their
  // defaults. The treasury fixture builds its blocks here as well.
  core::Block block;
  block.header.height = height;
  block.header.parent_hash = parent;
  block.transactions = std::move(txs);
  return block;
}

core::Transaction dividend_tx(std::uint64_t epoch, core::u128 vault,
                              const std::vector<core::TxOutput>& payouts) {
  core::DividendPayload payload;
  payload.epoch = epoch;
  // The vault amount travels in the payload as one output paid to the dividend vault address. The
  // cases put 10 coins here, from which the payouts of 6 and 3 follow.
  payload.vault_utxos.emplace_back(fixtures::filled_hash(0xDC), 0,
                                   payout(core::dividend_vault_address(), vault));
  payload.payouts = payouts;
  core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
  // The payouts are written twice, in the payload and as the transaction's outputs, and the gate
  // wants both to match its own figures.
  tx.outputs = payouts;
  return std::move(tx).with_type(Kind::DividendDistribution{std::move(payload)});
}

TEST(Dividends, TheBlockGate) {
  NodeRuntime runtime = make_runtime();
  const core::Address a = fixtures::account(0x31);
  const core::Address b = fixtures::account(0x32);
  runtime.stake_ledger.vault = vault_of({{a, 2 * kCoin}, {b, 1 * kCoin}});
  const core::Hash parent = fixtures::filled_hash(0x77);
  // The tip must equal the parent of the blocks below, or the payout comparison would be skipped
  // and the wrong payouts accepted.
  runtime.stake_ledger.tip = parent;
  const std::vector<core::TxOutput> right{payout(a, 6 * kCoin), payout(b, 3 * kCoin)};
  // Adds up to 9 coins, just as the right list does, so comparing totals alone would not tell them
  // apart.
  const std::vector<core::TxOutput> wrong{payout(a, 7 * kCoin), payout(b, 2 * kCoin)};

  struct Case {
    const char* name;
    core::Block block;
    bool accepted;
    std::vector<std::string> warnings;
  };
  core::Transaction outputs_differ = dividend_tx(1, 10 * kCoin, right);
  // Changed after the transaction is built, so the payload keeps the right payouts while the
  // outputs carry the wrong ones.
  outputs_differ.outputs = wrong;
  // At height 1440 the epoch is 1. Leaving the dividend out is accepted, while the last case
  // carries wrong payouts and still passes, with a warning, because its parent is not the ledger's
  // tip.
  const Case cases[] = {
      {"the deterministic distribution",
       dividend_block(1440, parent, {dividend_tx(1, 10 * kCoin, right)}),
       true,
       {}},
      {"no dividend transaction", dividend_block(1440, parent, {}), true, {}},
      {"payouts that deviate",
       dividend_block(1440, parent, {dividend_tx(1, 10 * kCoin, wrong)}),
       false,
       {"Block #1440 rejected: dividend payouts deviate from the deterministic ve_weight "
        "distribution"}},
      {"outputs that differ from the payload",
       dividend_block(1440, parent, {outputs_differ}),
       false,
       {"Block #1440 rejected: dividend payouts deviate from the deterministic ve_weight "
        "distribution"}},
      {"two dividend transactions",
       dividend_block(1440, parent,
                      {dividend_tx(1, 10 * kCoin, right), dividend_tx(1, 10 * kCoin, right)}),
       false,
       {"Block #1440 rejected: 2 dividend transactions (at most one per block)"}},
      {"another epoch",
       dividend_block(1440, parent, {dividend_tx(2, 10 * kCoin, right)}),
       false,
       {"Block #1440 rejected: dividend payload epoch 2 != 1"}},
      {"off the grid",
       dividend_block(1441, parent, {dividend_tx(1, 10 * kCoin, right)}),
       false,
       {"Block #1441 rejected: carries a dividend tx but no legitimate distribution exists at "
        "this height"}},
      {"not on the ledger's tip",
       dividend_block(1440, fixtures::filled_hash(0x78), {dividend_tx(1, 10 * kCoin, wrong)}),
       true,
       {"Block #1440: stake ledger not anchored at parent (tip 0x" + std::string(64, '7') +
        ", dirty=false); skipping [B-2] payout check"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps one case's warnings out of the next comparison.
    LogCapture log({runtime_logger()});
    EXPECT_EQ(check_block_dividend(runtime, c.block), c.accepted);
    EXPECT_EQ(log.warnings(), c.warnings);
  }

  // The tip matches the parent again here, so the dirty flag alone makes the gate skip the
  // comparison and accept wrong payouts.
  runtime.stake_ledger.dirty = true;
  {
    LogCapture log({runtime_logger()});
    EXPECT_TRUE(check_block_dividend(
        runtime, dividend_block(1440, parent, {dividend_tx(1, 10 * kCoin, wrong)})));
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_NE(log.warnings()[0].find("dirty=true"), std::string::npos);
  }
  // Clearing the flag leaves the ledger anchored and clean, so the enforcement height of 2000,
  // above 1440, is the sole reason the wrong payouts pass, this time without a warning.
  runtime.stake_ledger.dirty = false;
  runtime.dividend_enforce_from_height = 2000;
  LogCapture log({runtime_logger()});
  EXPECT_TRUE(check_block_dividend(
      runtime, dividend_block(1440, parent, {dividend_tx(1, 10 * kCoin, wrong)})))
      << "below the enforcement height nothing is checked";
  EXPECT_TRUE(log.lines().empty());
}

// --- Treasury ---------------------------------------------------------------------------------

// Passed treasury proposals paying whole coins to account(7), and a treasury of outputs.
struct Treasury {
  // The runtime is declared at the end of the struct, but its initializer has run before this body
  // does. The chain state must exist before fund() dereferences it.
  Treasury() { runtime.chain_state.emplace(); }
  core::Hash propose(std::uint8_t id, std::uint64_t coins) {
    governance::OnChainProposal p;
    p.id = fixtures::filled_hash(id);
    p.kind = governance::kKindTreasury;
    p.proposer = core::team_address();
    p.status = governance::ProposalStatus::Passed;
    p.settled_height = 100;
    // The amount is stored in whole coins, while withdraw() multiplies by kCoin for its output.
    // Each test passes the same coin count to both, so the amounts agree.
    p.execution_data =
        governance::TreasuryExecutionData{fixtures::account(7).to_string(), coins}.to_bytes();
    runtime.governance.proposals.emplace(p.id, p);
    return p.id;
  }
  storage::OutPoint fund(std::uint8_t fill, core::u128 amount, std::string_view lock,
                         const core::Address& to = core::treasury_address()) {
    // The output index is fixed at 0, so the tests give each output its own fill byte to keep the
    // outpoints apart.
    return place_output(*runtime.chain_state, fill, 0, to, amount, lock);
  }
  core::Transaction withdraw(const core::Hash& proposal, std::uint64_t coins,
                             const storage::OutPoint& input) const {
    core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
    tx.sender = core::team_address();
    tx.inputs.push_back(core::TxInput{input.first, input.second, {}});
    tx.outputs.push_back(payout(fixtures::account(7), coins * kCoin));
    return std::move(tx).with_type(Kind::TreasuryWithdraw{proposal});
  }
  core::Block block(std::vector<core::Transaction> txs) const {
    return dividend_block(500, fixtures::filled_hash(1), std::move(txs));
  }

  NodeRuntime runtime = make_runtime();
};

TEST(Treasury, WithdrawalsDrawOnARunningBalance) {
  Treasury t;
  // Of the 160 coins placed here, 10 count towards the balance: an output must carry the
  // governance marker, belong to the treasury address and be unspent, and each of the other three
  // breaks one of these conditions.
  const storage::OutPoint funds = t.fund(0x50, 10 * kCoin, core::ORVANE_GOVERNANCE);
  t.fund(0x51, 50 * kCoin, "");                                             // no marker
  t.fund(0x52, 50 * kCoin, core::ORVANE_GOVERNANCE, fixtures::account(9));  // not the treasury
  const storage::OutPoint spent = t.fund(0x53, 50 * kCoin, core::ORVANE_GOVERNANCE);
  t.runtime.chain_state->utxos.at(spent).spent = true;
  const core::Hash six = t.propose(0xA1, 6);
  const core::Hash five = t.propose(0xA2, 5);

  LogCapture log({runtime_logger()});
  EXPECT_TRUE(check_block_treasury_withdrawals(t.runtime, t.block({})));
  EXPECT_TRUE(check_block_treasury_withdrawals(t.runtime, t.block({t.withdraw(six, 6, funds)})));
  EXPECT_TRUE(log.lines().empty());

  // Either withdrawal would fit into 10 coins alone, but together they need 11. The balance must
  // therefore be reduced after the first one, within the same block.
  EXPECT_FALSE(check_block_treasury_withdrawals(
      t.runtime, t.block({t.withdraw(six, 6, funds), t.withdraw(five, 5, funds)})))
      << "only 10 coins count: 4 are left for the second";
  EXPECT_EQ(log.warnings(), std::vector<std::string>{
                                "Invalid treasury withdrawal in block #500: insufficient treasury "
                                "balance"});
}

TEST(Treasury, AProposalIsPaidOncePerBlock) {
  Treasury t;
  // With 100 coins the two payments of 5 are well covered, so the balance cannot be what rejects
  // the block.
  const storage::OutPoint funds = t.fund(0x50, 100 * kCoin, core::ORVANE_GOVERNANCE);
  const core::Hash five = t.propose(0xA2, 5);
  LogCapture log({runtime_logger()});
  EXPECT_FALSE(check_block_treasury_withdrawals(
      t.runtime, t.block({t.withdraw(five, 5, funds), t.withdraw(five, 5, funds)})));
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Duplicate treasury withdrawal of proposal " +
                                     fixtures::filled_hash(0xA2).to_string() + " in block #500"});

  // The same withdrawal, now alone in its block, is refused as well: the funding output went away
  // with the chain state.
  t.runtime.chain_state.reset();
  log.clear();
  EXPECT_FALSE(check_block_treasury_withdrawals(t.runtime, t.block({t.withdraw(five, 5, funds)})))
      << "without a chain state the balance is 0";
}

}  // namespace
}  // namespace orvane::node
