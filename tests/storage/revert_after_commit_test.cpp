// Undoing blocks that were committed for real: the undo gives back the state before the commit
// but for the contracts, which it deliberately leaves, and passes over the transactions the
// commit dropped, so an earlier block's outputs and credits survive it. Without the block's
// priors (an undo deeper than those kept) the rules alone leave more, each named below.
#include <functional>

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "fixtures/transactions.h"
#include "ledger_fixtures.h"
#include "storage/reorg_undo.h"
#include "system_fixtures.h"

namespace orvane::storage::testing {
namespace {

using core::TransactionType;

const Signer kAlice = signer(1);
const Signer kBob = signer(2);
constexpr std::uint64_t kHeight = 1'440;  // the block after SystemFixture's state

// The state before the commit with the one part the undo leaves as the commit made it: the
// contracts and their storage.
StateView undone(const StateView& before, const StateView& committed) {
  StateView expected = before;
  expected.contracts = committed.contracts;
  expected.contract_storage = committed.contract_storage;
  return expected;
}

bool is_ordinary(const core::Transaction& tx) {
  using T = TransactionType;
  const T& k = tx.tx_type;
  return !(tx.is_coinbase() || k.is<T::DividendDistribution>() || k.is<T::RewardUnlock>() ||
           k.is<T::StepUnlockRequest>() || k.is<T::ActivityReport>() || k.is<T::ActivityUnlock>());
}

TEST(RevertAfterCommit, GivesBackTheStateBeforeTheBlockButForTheContracts) {
  SystemFixture f;
  const fixtures::TestKey each_kind_key = fixtures::test_key(7);
  struct Case {
    const char* name;
    std::function<std::vector<core::Transaction>(ChainState&)> txs;
    // Before the undo: what a restart loses of the committed state.
    std::function<void(ChainState&)> restart = [](ChainState&) {};
  };
  const std::vector<Case> cases = {
      {"a coinbase and a transfer paying a fee",
       [](ChainState& s) {
         const OutPoint coins = place_output(s, 0x60, 0, kAlice.address, 100);
         return std::vector{
             canonical_coinbase(kHeight),
             signed_transfer(kAlice, {coins}, {pay(kBob.address, 60), pay(kAlice.address, 30)})};
       }},
      {"outputs spent in the same block",
       [](ChainState& s) {
         const OutPoint coins = place_output(s, 0x60, 0, kAlice.address, 100);
         const core::Transaction to_bob =
             signed_transfer(kAlice, {coins}, {pay(kBob.address, 100)});
         return std::vector{
             to_bob, signed_transfer(kBob, {{to_bob.hash(), 0}}, {pay(kAlice.address, 60)}, 1)};
       }},
      {"a dividend", [&](ChainState& s) { return std::vector{f.dividend(s, 100)}; }},
      {"a reward unlock with its deduction recorded",
       [&](ChainState&) { return std::vector{f.reward_unlock()}; }},
      // 4 coins pending before; the unlock of 7 took those 4, and the priors give back just those.
      {"a reward unlock whose deduction a restart lost",
       [&](ChainState&) { return std::vector{f.reward_unlock()}; },
       [](ChainState& s) { s.reward_unlock_deductions.clear(); }},
      {"a step-unlock request", [&](ChainState&) { return std::vector{f.step_request()}; }},
      {"activity reports of posts and of steps",
       [&](ChainState&) {
         return std::vector{f.report(), f.report({}, core::ActivityKind::Step)};
       }},
      {"an activity report for the next day, moving the credit day of the entry",
       [&](ChainState&) { return std::vector{f.report({}, core::ActivityKind::Post, 1)}; }},
      {"an invite, taking its device",
       [&](ChainState&) { return std::vector{f.report({}, core::ActivityKind::Invite)}; }},
      {"an activity unlock", [&](ChainState&) { return std::vector{f.activity_unlock()}; }},
      {"an activity unlock after a report that paid for it",
       [&](ChainState&) {
         return std::vector{f.report(), f.activity_unlock()};
       }},
      {"a vote and a stake of 1,000 coins",
       [](ChainState&) {
         return std::vector{
             signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 7)}, kAlice, {},
                       {pay(kBob.address, 0)}),
             signed_tx(TransactionType::Stake{core::StakePayload{core::Amount{1'000 * kCoin}, 100}},
                       kAlice, {}, {})};
       }},
      {"one of every other kind, each paying a fee",
       [&](ChainState& s) {
         std::vector<core::Transaction> txs;
         for (const auto& tx : fixtures::signed_transaction_of_each_kind(each_kind_key)) {
           if (!is_ordinary(tx)) continue;
           // A treasury withdrawal may take only the treasury's own coins.
           const core::TxOutput spent =
               tx.tx_type.is<TransactionType::TreasuryWithdraw>()
                   ? pay(core::treasury_address(), 1'500, governance_mark())
                   : pay(each_kind_key.address, 1'500);
           for (const auto& input : tx.inputs)
             add_output_utxo(s, input.prev_tx_hash, input.output_index, spent);
           txs.push_back(tx);
         }
         return txs;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState state;
    f.prepare(state);
    const core::Block block = block_at(kHeight, c.txs(state));
    const StateView before = view_of(state);
    auto outcome = state.apply_block(block);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    for (const std::size_t position : outcome->dropped) {
      ADD_FAILURE() << "dropped kind " << block.transactions[position].tx_type.index();
    }
    const StateView committed = view_of(state);
    ASSERT_FALSE(committed == before);
    c.restart(state);

    ASSERT_TRUE(revert_block(state, block, outcome->dropped));

    const StateView expected = undone(before, committed);
    const StateView after = view_of(state);
    EXPECT_TRUE(after == expected);
    EXPECT_EQ(after.utxos, expected.utxos);
    EXPECT_EQ(after.activity_report_credited, expected.activity_report_credited);
    EXPECT_EQ(after.seen_txs, expected.seen_txs);
    EXPECT_EQ(after.activity_ledger, expected.activity_ledger);
    EXPECT_EQ(after.activity_action_counts, expected.activity_action_counts);
    EXPECT_EQ(after.pending_step_unlocks, expected.pending_step_unlocks);
    EXPECT_EQ(after.invite_devices, expected.invite_devices);
    EXPECT_EQ(state.height, kHeight - 1);
    EXPECT_FALSE(state.block_priors.contains(kHeight)) << "the priors go with the block";
  }
}

// A block that carries a vote and replaces the state leaf, over a state whose leaf came from an
// earlier block.
struct VoteOverALeaf {
  ChainState state;
  core::Transaction vote = signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 7)}, kAlice,
                                     {}, {pay(kBob.address, 0)});
  core::Block block = block_at(kHeight, {vote});
  StateView before;

  VoteOverALeaf() {
    core::Block earlier = block_at(kHeight - 1, {});
    earlier.zelvance_proofs = {
        core::ZelvanceProof{core::ZelvanceActivity::BlockAttestation, kBob.address, 76, {0xAA}}};
    if (!state.apply_block(earlier)) throw std::runtime_error("earlier block refused");
    block.zelvance_proofs = {
        core::ZelvanceProof{core::ZelvanceActivity::BlockAttestation, kBob.address, 77, {0xAB}}};
    before = view_of(state);
  }
};

TEST(RevertAfterCommit, ForgetsTheAppliedSetTheBlockHashAndTheLeafSoTheSameVoteMayComeAgain) {
  VoteOverALeaf f;
  auto outcome = f.state.apply_block(f.block);
  ASSERT_TRUE(outcome);
  ASSERT_NE(f.state.state_root, f.before.state_root);

  ASSERT_TRUE(revert_block(f.state, f.block, outcome->dropped));

  EXPECT_TRUE(view_of(f.state) == f.before);
  EXPECT_FALSE(f.state.seen_txs.contains(f.vote.hash()));
  EXPECT_EQ(f.state.zelvance_accumulator, f.before.leaf);
  EXPECT_EQ(f.state.state_root, f.before.state_root)
      << "the root of the block below, which a header there carries";
  EXPECT_FALSE(f.state.block_heights.contains(f.block.header.hash()));
  EXPECT_FALSE(f.state.activity_action_counts.contains(
      {kAlice.address, 0, static_cast<std::uint8_t>(core::ActivityKind::Vote)}));
  EXPECT_TRUE(f.state.apply_block(block_at(kHeight, {f.vote}))->dropped.empty())
      << "as on a node that never saw it";
}

// What the rules alone leave, where an undo finds no priors of the block (one deeper than those
// kept): the leaf and the root read from it, the credit day a credit moved the entry to, an
// action count brought down to zero, and what an activity unlock paid at another rate.
TEST(RevertAfterCommit,
     WithoutTheBlocksPriorsTheRulesLeaveTheLeafAndTheActivityCountersTheyCannotTakeBack) {
  VoteOverALeaf f;
  auto outcome = f.state.apply_block(f.block);
  ASSERT_TRUE(outcome);
  const StateView committed = view_of(f.state);
  f.state.block_priors.clear();

  ASSERT_TRUE(revert_block(f.state, f.block, outcome->dropped));

  StateView expected = f.before;
  expected.leaf = committed.leaf;
  expected.state_root = committed.state_root;
  expected.activity_action_counts[{kAlice.address, 0,
                                   static_cast<std::uint8_t>(core::ActivityKind::Vote)}] = 0;
  core::ActivityLedger::Entries entries = expected.activity_ledger.entries();
  entries[kAlice.address] = core::ActivityEntry{};  // points and the day's credit taken back to 0
  expected.activity_ledger = core::ActivityLedger(std::move(entries));
  EXPECT_TRUE(view_of(f.state) == expected);
  EXPECT_FALSE(f.state.seen_txs.contains(f.vote.hash()))
      << "the applied set and the hashes need no priors";
  EXPECT_FALSE(f.state.block_heights.contains(f.block.header.hash()));
}

// Outputs are keyed by the id of the transaction that made them, and a coinbase's split binds it
// to no height: a later block of the same reward era may carry an earlier coinbase byte for byte.
// The commit and the replay both refuse the copy, so it neither writes over the earlier outputs
// nor lets its undo delete them.
TEST(RevertAfterCommit, ACopiedCoinbaseIsRefusedAndItsUndoLeavesTheEarlierBlocksOutputs) {
  const core::Transaction coinbase = canonical_coinbase(kHeight);
  const core::Block copy = block_at(kHeight + 1, {coinbase});
  const std::vector<std::pair<const char*, std::function<DroppedSet(ChainState&)>>> ways = {
      {"commit",
       [&](ChainState& state) {
         auto outcome = state.apply_block(copy);
         EXPECT_TRUE(outcome);
         return outcome ? outcome->dropped : DroppedSet{};
       }},
      {"replay", [&](ChainState& state) { return state.replay_block(copy); }},
  };
  for (const auto& [name, apply] : ways) {
    SCOPED_TRACE(name);
    ChainState state;
    state.height = kHeight - 1;
    ASSERT_TRUE(state.apply_block(block_at(kHeight, {coinbase})));
    // Spending one of them shows the copy does not put it back unspent either.
    state.utxos.at(OutPoint{coinbase.hash(), 3}).spent = true;
    const UtxoMap earlier = state.utxos;
    ASSERT_EQ(earlier.size(), coinbase.outputs.size());

    const DroppedSet dropped = apply(state);
    EXPECT_EQ(dropped, (DroppedSet{0}));
    EXPECT_EQ(state.utxos, earlier);

    ASSERT_TRUE(revert_block(state, copy, dropped));
    EXPECT_EQ(state.utxos, earlier) << "the undo deleted the outputs of the block below";
  }
}

TEST(RevertAfterCommit, ADroppedTransactionLeavesWhatAnEarlierBlockDidUnderItsInputsOrItsId) {
  SystemFixture f;
  struct Case {
    const char* name;
    // The transaction of the earlier block; the later block repeats it or spends its input again.
    std::function<core::Transaction(const OutPoint& coins)> earlier;
    std::function<core::Transaction(const core::Transaction& earlier, const OutPoint& coins)> later;
  };
  const std::vector<Case> cases = {
      {"a second spend of an output the earlier block spent",
       [](const OutPoint& coins) {
         return signed_transfer(kAlice, {coins}, {pay(kBob.address, 90)});
       },
       [](const core::Transaction&, const OutPoint& coins) {
         return signed_transfer(kAlice, {coins}, {pay(kAlice.address, 100)}, 1);
       }},
      {"a vote without inputs applied again",
       [](const OutPoint&) {
         return signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 7)}, kAlice, {},
                          {pay(kBob.address, 0)});
       },
       [](const core::Transaction& earlier, const OutPoint&) { return earlier; }},
      {"a step-unlock request applied again", [&](const OutPoint&) { return f.step_request(); },
       [](const core::Transaction& earlier, const OutPoint&) { return earlier; }},
      {"an activity report applied again", [&](const OutPoint&) { return f.report(); },
       [](const core::Transaction& earlier, const OutPoint&) { return earlier; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState state;
    f.prepare(state);
    const OutPoint coins = place_output(state, 0x60, 0, kAlice.address, 100);
    const core::Transaction earlier = c.earlier(coins);
    auto first = state.apply_block(block_at(1'440, {earlier}));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->dropped.empty());
    const StateView after_earlier = view_of(state);

    const core::Transaction later = c.later(earlier, coins);
    const core::Block block = block_at(1'441, {later});
    auto second = state.apply_block(block);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->dropped, (DroppedSet{0}));

    ASSERT_TRUE(revert_block(state, block, second->dropped));
    EXPECT_TRUE(view_of(state) == after_earlier);
  }
}

}  // namespace
}  // namespace orvane::storage::testing

namespace orvane::storage {
namespace {

using namespace testing;

// The undo gives back exactly what the block spent: the vault's own outputs as they stood (which
// only the block's priors hold), not the amounts a dividend lists; and, with or without the priors
// (a block deeper than those kept), no points for an activity unlock the daily cap refused.
TEST(RevertAfterCommit, GivesBackExactlyWhatTheBlockSpent) {
  for (const bool priors_kept : {true, false}) {
    SCOPED_TRACE(priors_kept ? "priors kept" : "priors gone");
    SystemFixture f;
    ChainState state;
    f.prepare(state);
    core::Transaction dividend = f.dividend(state, 60);
    std::get<2>(
        dividend.tx_type.get_if<TransactionType::DividendDistribution>()->payload->vault_utxos[0])
        .amount = core::Amount{1'000'000 * kCoin};
    // All but one base unit of the day's cap already unlocked: the unlock of 2 coins passes its
    // points, not the cap.
    core::ActivityLedger::Entries entries = state.activity_ledger.entries();
    entries[f.miner.address].unlock_day = 0;
    entries[f.miner.address].unlocked_today =
        core::activity_daily_unlock_cap(state.locked_reward_totals()) - 1;
    state.activity_ledger = core::ActivityLedger(std::move(entries));
    const StateView before = view_of(state);

    const core::Block block = block_at(kHeight, {dividend, f.activity_unlock()});
    auto outcome = state.apply_block(block);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->dropped.empty());
    ASSERT_EQ(state.activity_ledger.points_of(f.miner.address), 10u)
        << "the cap refused the unlock";
    UtxoMap vault_spent = before.utxos;
    std::erase_if(vault_spent,
                  [&](const auto& entry) { return state.utxos.contains(entry.first); });
    ASSERT_FALSE(vault_spent.empty()) << "the dividend spent the vault's outputs";
    if (!priors_kept) state.block_priors.clear();

    ASSERT_TRUE(revert_block(state, block, outcome->dropped));
    UtxoMap expected = before.utxos;
    if (!priors_kept) {
      for (const auto& [key, entry] : vault_spent) expected.erase(key);
    }
    EXPECT_EQ(state.utxos, expected);
    EXPECT_EQ(state.activity_ledger.points_of(f.miner.address), 10u);
  }
}

// The undo of a block that carries one transfer twice takes back the applied copy, whose id the
// dropped repeat shares.
TEST(RevertAfterCommit, UndoesTheAppliedCopyOfARepeatedTransfer) {
  ChainState state;
  state.height = kHeight - 1;
  const OutPoint coins = place_output(state, 0x60, 0, kAlice.address, 100);
  const StateView before = view_of(state);
  const core::Transaction transfer = signed_transfer(kAlice, {coins}, {pay(kBob.address, 100)});
  const core::Block block = block_at(kHeight, {transfer, transfer});
  auto outcome = state.apply_block(block);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->dropped, (DroppedSet{1}));

  ASSERT_TRUE(revert_block(state, block, outcome->dropped));
  EXPECT_EQ(state.utxos, before.utxos);
}

}  // namespace
}  // namespace orvane::storage
