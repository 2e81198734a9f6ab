// Undoing blocks that were committed for real: the undo gives back the state before the commit
// but for what it deliberately leaves, and passes over the transactions the commit dropped, so
// an earlier block's outputs and credits survive it.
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

// A view without the entries an undo brings down to zero rather than removing: action counts of
// 0 and activity ledger entries holding no points and nothing unlocked.
StateView settled(StateView view) {
  std::erase_if(view.activity_action_counts, [](const auto& entry) { return entry.second == 0; });
  core::ActivityLedger::Entries entries = view.activity_ledger.entries();
  std::erase_if(entries, [](const auto& entry) {
    return entry.second.points == 0 && entry.second.credited_today == 0 && entry.second.unlocked_today == 0;
  });
  view.activity_ledger = core::ActivityLedger(std::move(entries));
  return view;
}

// The state before the commit with what the undo leaves as the commit made it: the applied set,
// the block hashes, the state leaf and the root read from it, contracts, invite devices and the
// unlocked-today amounts.
StateView undone(const StateView& before, const StateView& committed) {
  StateView expected = before;
  expected.seen_txs = committed.seen_txs;
  expected.block_heights = committed.block_heights;
  expected.leaf = committed.leaf;
  expected.state_root = committed.state_root;
  expected.contracts = committed.contracts;
  expected.contract_storage = committed.contract_storage;
  expected.invite_devices = committed.invite_devices;
  expected.applied_invite_devices = committed.applied_invite_devices;
  core::ActivityLedger::Entries entries = expected.activity_ledger.entries();
  for (const auto& [address, entry] : committed.activity_ledger.entries()) {
    auto it = entries.find(address);
    if (it == entries.end()) continue;
    it->second.unlock_day = entry.unlock_day;
    it->second.unlocked_today = entry.unlocked_today;
  }
  expected.activity_ledger = core::ActivityLedger(std::move(entries));
  return expected;
}

bool is_ordinary(const core::Transaction& tx) {
  using T = TransactionType;
  const T& k = tx.tx_type;
  return !(tx.is_coinbase() || k.is<T::DividendDistribution>() || k.is<T::RewardUnlock>() ||
           k.is<T::StepUnlockRequest>() || k.is<T::ActivityReport>() || k.is<T::ActivityUnlock>());
}

TEST(RevertAfterCommit, GivesBackTheStateBeforeTheBlockButForWhatTheUndoLeaves) {
  SystemFixture f;
  const fixtures::TestKey each_kind_key = fixtures::test_key(7);
  struct Case {
    const char* name;
    std::function<std::vector<core::Transaction>(ChainState&)> txs;
    // Before the undo: what a restart loses of the committed state.
    std::function<void(ChainState&)> restart = [](ChainState&) {};
    // Where the undo, by rule, does not give the earlier value back.
    std::function<void(StateView&)> adjust = [](StateView&) {};
  };
  const std::vector<Case> cases = {
      {"a coinbase and a transfer paying a fee",
       [](ChainState& s) {
         const OutPoint coins = place_output(s, 0x60, 0, kAlice.address, 100);
         return std::vector{canonical_coinbase(kHeight),
                            signed_transfer(kAlice, {coins}, {pay(kBob.address, 60), pay(kAlice.address, 30)})};
       }},
      {"outputs spent in the same block",
       [](ChainState& s) {
         const OutPoint coins = place_output(s, 0x60, 0, kAlice.address, 100);
         const core::Transaction to_bob = signed_transfer(kAlice, {coins}, {pay(kBob.address, 100)});
         return std::vector{to_bob, signed_transfer(kBob, {{to_bob.hash(), 0}}, {pay(kAlice.address, 60)}, 1)};
       }},
      {"a dividend", [&](ChainState& s) { return std::vector{f.dividend(s, 100)}; }},
      {"a reward unlock with its deduction recorded", [&](ChainState&) { return std::vector{f.reward_unlock()}; }},
      {"a reward unlock whose deduction a restart lost", [&](ChainState&) { return std::vector{f.reward_unlock()}; },
       [](ChainState& s) { s.reward_unlock_deductions.clear(); },
       // 4 coins pending before; the unlock of 7 took those 4, and without the record all 7 come back.
       [&](StateView& v) { v.pending_step_unlocks[f.miner.address] = 7 * kCoin; }},
      {"a step-unlock request", [&](ChainState&) { return std::vector{f.step_request()}; }},
      {"activity reports of posts and of steps",
       [&](ChainState&) { return std::vector{f.report(), f.report({}, core::ActivityKind::Step)}; }},
      {"an activity unlock", [&](ChainState&) { return std::vector{f.activity_unlock()}; }},
      {"a vote and a stake of 1,000 coins",
       [](ChainState&) {
         return std::vector{
             signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 7)}, kAlice, {}, {pay(kBob.address, 0)}),
             signed_tx(TransactionType::Stake{core::StakePayload{core::Amount{1'000 * kCoin}, 100}}, kAlice, {}, {})};
       }},
      {"one of every other kind, each paying a fee",
       [&](ChainState& s) {
         std::vector<core::Transaction> txs;
         for (const auto& tx : fixtures::signed_transaction_of_each_kind(each_kind_key)) {
           if (!is_ordinary(tx)) continue;
           // A treasury withdrawal may take only the treasury's own coins.
           const core::TxOutput spent = tx.tx_type.is<TransactionType::TreasuryWithdraw>()
                                            ? pay(core::treasury_address(), 1'500, governance_mark())
                                            : pay(each_kind_key.address, 1'500);
           for (const auto& input : tx.inputs) add_output_utxo(s, input.prev_tx_hash, input.output_index, spent);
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

    StateView expected = undone(before, committed);
    c.adjust(expected);
    EXPECT_TRUE(settled(view_of(state)) == settled(expected));
    EXPECT_EQ(view_of(state).utxos, expected.utxos);
    EXPECT_EQ(view_of(state).pending_step_unlocks, expected.pending_step_unlocks);
    EXPECT_EQ(state.height, kHeight - 1);
  }
}

TEST(RevertAfterCommit, LeavesTheAppliedSetTheStateLeafAndZeroedCounts) {
  ChainState state;
  state.height = kHeight - 1;
  const core::Transaction vote =
      signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 7)}, kAlice, {}, {pay(kBob.address, 0)});
  core::Block block = block_at(kHeight, {vote});
  block.zelvance_proofs = {core::ZelvanceProof{core::ZelvanceActivity::BlockAttestation, kBob.address, 77, {0xAB}}};
  auto outcome = state.apply_block(block);
  ASSERT_TRUE(outcome);
  const std::optional<StateLeaf> leaf = state.zelvance_accumulator;
  ASSERT_TRUE(leaf.has_value());

  ASSERT_TRUE(revert_block(state, block, outcome->dropped));

  EXPECT_TRUE(state.utxos.empty());
  EXPECT_TRUE(state.seen_txs.contains(vote.hash())) << "so the same vote is refused if it comes again";
  EXPECT_EQ(state.zelvance_accumulator, leaf);
  EXPECT_EQ(state.state_root, leaf->digest);
  EXPECT_EQ(state.block_heights.at(block.header.hash()), kHeight);
  EXPECT_EQ(state.activity_action_counts.at({kAlice.address, 0, static_cast<std::uint8_t>(core::ActivityKind::Vote)}),
            0u);
  EXPECT_EQ(state.activity_ledger.points_of(kAlice.address), 0u);
  EXPECT_FALSE(state.activity_report_credited.contains(vote.hash()));
  EXPECT_TRUE(state.apply_block(block_at(kHeight, {vote}))->dropped.contains(0));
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
       [](const OutPoint& coins) { return signed_transfer(kAlice, {coins}, {pay(kBob.address, 90)}); },
       [](const core::Transaction&, const OutPoint& coins) {
         return signed_transfer(kAlice, {coins}, {pay(kAlice.address, 100)}, 1);
       }},
      {"a vote without inputs applied again",
       [](const OutPoint&) {
         return signed_tx(TransactionType::GovernanceVote{core::Bytes(33, 7)}, kAlice, {}, {pay(kBob.address, 0)});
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
    StateView expected = after_earlier;
    expected.block_heights[block.header.hash()] = 1'441;  // the undo keeps the block's hash
    EXPECT_TRUE(view_of(state) == expected);
  }
}

}  // namespace
}  // namespace orvane::storage::testing
