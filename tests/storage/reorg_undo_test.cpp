// Undoing the tip block: each transaction kind's reversal on a state laid out as block
// application leaves it, the fields the undo deliberately leaves, and the persisted result.

#include <gtest/gtest.h>

#include "core/rules/lock_data.h"
#include "storage/block_reads.h"
#include "storage/contract_fixtures.h"
#include "storage/persistence.h"
#include "storage/reorg_undo.h"
#include "storage/storage_fixtures.h"

namespace orvane::storage::testing {
namespace {

using core::TransactionType;

// Two distinct accounts, so that a credit, refund or output landing on the wrong one shows up in
// the comparisons below.
const core::Address kSender = account(0x5E);
const core::Address kOther = account(0x60);
// Works out at 34,569, the tenth block of day 2, whose first block is 34,560. The transfer and
// stake tests file their action counts under kDay, so the two constants must change together.
constexpr std::uint64_t kHeight = 2 * 17'280 + 9;  // day 2
constexpr std::uint64_t kDay = 2;
constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

// The clock is fixed, so the nonce is there to tell apart transactions that are otherwise alike.
// Callers that add inputs, outputs or a sender do so before taking the hash, because the state has
// to be keyed by the id of the transaction as it finally stands in the block.
core::Transaction tx_of(core::TransactionType kind, std::uint64_t nonce = 0) {
  core::Transaction tx =
      core::Transaction::make(fixtures::fixed_clock()).with_type(std::move(kind));
  tx.nonce = nonce;
  return tx;
}

// Replaces the transactions after sample_block has made the header and does not touch the header
// again. No commit takes place in these tests: each lays out by hand the state that the block
// would have left.
core::Block block_with(std::vector<core::Transaction> txs, std::uint64_t height = kHeight) {
  core::Block block = sample_block(height, 0);
  block.transactions = std::move(txs);
  return block;
}

// The entry an undo should leave behind, with both flags false. Maps are compared whole, so an
// output that was restored but still marked spent would fail the comparison.
core::UtxoEntry free_entry(const core::Hash& tx, std::uint32_t index, core::u128 amount,
                           const core::Address& to, core::Bytes lock = {}) {
  return core::UtxoEntry{tx, index, core::Amount{amount}, to, std::move(lock), false, false};
}

// The state is built by hand and holds no priors for the block, so the undo has to work from the
// transaction and the records beside it. The empty last argument means that no transaction of the
// block was dropped.
TEST(RevertBlockTest, ATransferLosesItsOutputsAndFeeAndGivesItsInputsAndActionBack) {
  ChainState state;
  state.height = kHeight;
  OutPoint input = give(state, kSender, 10, 0x01);
  // A spent input stays in the map with its mark set, and giving it back means clearing that mark.
  state.utxos.at(input).spent = true;
  core::Transaction t = tx_of(TransactionType::Transfer{});
  t.inputs.push_back(core::TxInput{filled_hash(0x01), 0, {}});
  t.outputs = {output_to(kOther, 4), output_to(kSender, 3)};
  t.sender = kSender;
  const core::Hash h = t.hash();
  add_output_utxo(state, h, 0, t.outputs[0]);
  add_output_utxo(state, h, 1, t.outputs[1]);
  // The fee is 10 - 4 - 3 = 3 and sits at index 2, one past the transaction's own outputs at 0 and
  // 1. The undo therefore has to remove indexes 0 to 2, one more than the output list holds.
  add_output_utxo(state, h, 2, output_to(core::treasury_address(), 3));
  add_output_utxo(state, h, 3, output_to(kOther, 1));  // not the transaction's: index past its fee
  // Marks the transfer as having been credited for one action. The undo removes this mark along
  // with one count and that action's points.
  state.activity_report_credited[h] = 1;
  state.activity_action_counts[core::ActivityActionKey{kSender, kDay, 4}] = 3;
  state.activity_ledger.credit(kSender, 600, kDay);
  state.seen_txs.insert(h);

  ASSERT_TRUE(revert_block(state, block_with({t}), {}).has_value());

  // Comparing the whole map proves both directions: indexes 0, 1 and 2 are gone, and the output at
  // index 3 survives although it shares the transaction's id.
  const UtxoMap expected = {{input, free_entry(filled_hash(0x01), 0, 10, kSender)},
                            {OutPoint{h, 3}, free_entry(h, 3, 1, kOther)}};
  EXPECT_EQ(state.utxos, expected);
  EXPECT_FALSE(state.activity_report_credited.contains(h));
  EXPECT_EQ(state.activity_action_counts.at(core::ActivityActionKey{kSender, kDay, 4}), 2u);
  EXPECT_EQ(state.activity_ledger.points_of(kSender), 400u);  // one TransferOut: 200 points
  // The day's running credit has to fall together with the points, from 600 to 400.
  EXPECT_EQ(state.activity_ledger.entries().at(kSender).credited_today, 400u);
  EXPECT_TRUE(state.seen_txs.contains(h)) << "seen transactions stay seen";
  EXPECT_EQ(state.height, kHeight - 1);
}

// The limit is inclusive: 1,000 coins earn the action, and one base unit less does not. Below the
// limit the mark, the count and the points all stay, even though the state holds a mark under the
// stake's hash.
TEST(RevertBlockTest, OnlyAStakeOfAThousandCoinsHasItsActionTakenBack) {
  struct Case {
    const char* name;
    core::u128 staked;
    bool taken_back;
  };
  const std::vector<Case> cases = {
      {"exactly 1,000 coins", 1'000 * kCoin, true},
      {"just under 1,000 coins", 1'000 * kCoin - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState state;
    core::Transaction t =
        tx_of(TransactionType::Stake{core::StakePayload{core::Amount{c.staked}, 100}});
    t.sender = kSender;
    const core::Hash h = t.hash();
    state.activity_report_credited[h] = 1;
    state.activity_action_counts[core::ActivityActionKey{kSender, kDay, 9}] = 1;
    state.activity_ledger.credit(kSender, 1'000, kDay);

    ASSERT_TRUE(revert_block(state, block_with({t}), {}));
    EXPECT_EQ(state.activity_report_credited.contains(h), !c.taken_back);
    // Reading with at() also requires the key to survive: without priors the count drops to 0 and
    // is not erased.
    EXPECT_EQ(state.activity_action_counts.at(core::ActivityActionKey{kSender, kDay, 9}),
              c.taken_back ? 0u : 1u);
    EXPECT_EQ(state.activity_ledger.points_of(kSender), c.taken_back ? 0u : 1'000u);
  }
}

TEST(RevertBlockTest, CoinbaseAndDividendOutputsGoAndTheVaultOutputsComeBack) {
  ChainState state;
  core::Transaction coinbase = tx_of(TransactionType::Coinbase{});
  coinbase.outputs = {output_to(kSender, 50), output_to(kOther, 5)};
  const core::TxOutput vault_output = output_to(core::dividend_vault_address(), 100);
  core::DividendPayload payload;
  payload.epoch = 1;
  // A dividend names the vault outputs it spent in its payload and not in its inputs, so the undo
  // has to look here to find what to give back.
  payload.vault_utxos = {{filled_hash(0x07), 2, vault_output}};
  core::Transaction dividend = tx_of(TransactionType::DividendDistribution{payload});
  dividend.outputs = {output_to(kSender, 60), output_to(kOther, 40)};
  dividend.sender = core::dividend_vault_address();
  for (std::uint32_t i = 0; i < 2; ++i) {
    add_output_utxo(state, coinbase.hash(), i, coinbase.outputs[i]);
    add_output_utxo(state, dividend.hash(), i, dividend.outputs[i]);
  }
  add_output_utxo(state, filled_hash(0x07), 2, vault_output);
  // The vault output is still in the map, marked spent, as the undo needs when there are no
  // priors: it clears the mark on an existing entry.
  state.utxos.at(OutPoint{filled_hash(0x07), 2}).spent = true;

  ASSERT_TRUE(revert_block(state, block_with({coinbase, dividend}), {}));
  const UtxoMap expected = {
      {OutPoint{filled_hash(0x07), 2},
       free_entry(filled_hash(0x07), 2, 100, core::dividend_vault_address())}};
  EXPECT_EQ(state.utxos, expected);
}

TEST(RevertBlockTest, ARewardUnlockRelocksWhatItSpentAndReturnsItsDeduction) {
  const core::Bytes locked = text_bytes(core::ORVANE_LOCKED_REWARD);
  // Unlocks 7 coins out of a locked output of 10, which leaves 3 to be locked again.
  core::RewardUnlockPayload payload{kSender, 7 * kCoin, {{filled_hash(0x21), 0, 10 * kCoin}}};
  struct Case {
    const char* name;
    // No record and a recorded 0 are different cases: the first gives back the full 7 coins, the
    // second gives back nothing.
    std::optional<core::u128> deduction;  // none: no record (after a restart)
    core::u128 pending_after;             // pending step unlock of 1 coin before the undo
  };
  // With 1 coin pending before the undo, the results are 1 + 4 = 5, 1 + 0 = 1 and 1 + 7 = 8 coins.
  const std::vector<Case> cases = {
      {"the recorded deduction comes back", 4 * kCoin, 5 * kCoin},
      {"a recorded deduction of 0 gives nothing", 0, 1 * kCoin},
      {"without a record the whole amount comes back", std::nullopt, 8 * kCoin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState state;
    const core::Transaction t = tx_of(TransactionType::RewardUnlock{payload});
    const core::Hash h = t.hash();
    // Applying the unlock spent the locked output, paid 7 free and relocked 3.
    give(state, kSender, 10 * kCoin, 0x21, 0, locked);
    state.utxos.at(OutPoint{filled_hash(0x21), 0}).spent = true;
    add_output_utxo(state, h, 0, output_to(kSender, 7 * kCoin));
    add_output_utxo(state, h, 1, output_to(kSender, 3 * kCoin, locked));
    state.pending_step_unlocks[kSender] = 1 * kCoin;
    if (c.deduction) state.reward_unlock_deductions[h] = *c.deduction;

    ASSERT_TRUE(revert_block(state, block_with({t}), {}));
    // Both outputs of the unlock go, the free 7 and the relocked 3, and the original 10 come back
    // under their old lock. Were the relocked 3 to stay, the sender would hold 13.
    const UtxoMap expected = {{OutPoint{filled_hash(0x21), 0},
                               free_entry(filled_hash(0x21), 0, 10 * kCoin, kSender, locked)}};
    EXPECT_EQ(state.utxos, expected);
    EXPECT_FALSE(state.reward_unlock_deductions.contains(h));
    EXPECT_EQ(state.pending_step_unlock_of(kSender), c.pending_after);
  }
}

TEST(RevertBlockTest, AStepUnlockRequestLowersOrRemovesThePendingAmount) {
  struct Case {
    const char* name;
    std::uint64_t steps;
    std::optional<core::u128> pending_after;  // of 10 coins pending before
  };
  // Each step stands for one coin, so 4 steps leave 10 - 4 = 6. Taking 12 from 10 must not wrap
  // the unsigned amount; the entry is removed instead.
  const std::vector<Case> cases = {
      {"4 steps of 10 coins pending", 4, 6 * kCoin},
      {"all 10", 10, std::nullopt},
      {"more than is pending", 12, std::nullopt},
      {"0 steps", 0, 10 * kCoin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainState state;
    state.pending_step_unlocks[kSender] = 10 * kCoin;
    core::StepUnlockRequestPayload payload;
    payload.address = kSender;
    payload.steps = c.steps;
    ASSERT_TRUE(
        revert_block(state, block_with({tx_of(TransactionType::StepUnlockRequest{payload})}), {}));
    if (c.pending_after) {
      EXPECT_EQ(state.pending_step_unlocks.at(kSender), *c.pending_after);
    } else {
      // An amount that reaches zero has to leave the map, not stay behind as a stored 0.
      EXPECT_FALSE(state.pending_step_unlocks.contains(kSender));
    }
  }
}

TEST(RevertBlockTest, AnActivityReportFreesItsDeviceDayAndItsInviteDeviceAndTakesItsCreditBack) {
  ChainState state;
  core::ActivityReportPayload step;
  step.address = kSender;
  step.kind = core::ActivityKind::Step;
  step.count = 5;
  step.day_index = 7;  // the report's own day, not the block's
  // The spaces are deliberate: the state keys the device as "phone", without them.
  step.device_id = " phone ";
  core::ActivityReportPayload invite = step;
  // The copy keeps the count of 5, but the invite is recorded below as credited once. The undo has
  // to go by the recorded credit and not by the payload's count.
  invite.kind = core::ActivityKind::Invite;
  invite.device_id = "friend";
  const core::Transaction step_tx = tx_of(TransactionType::ActivityReport{step});
  const core::Transaction invite_tx = tx_of(TransactionType::ActivityReport{invite});
  state.activity_report_credited = {{step_tx.hash(), 5}, {invite_tx.hash(), 1}};
  state.applied_step_keys = {{step_tx.hash(), {"phone", 7}}, {invite_tx.hash(), {"inv:friend", 7}}};
  // The entry for day 8 belongs to no report in this block and must survive, so a device is freed
  // for one day and not for all of them.
  state.step_device_day = {{"phone", 7}, {"inv:friend", 7}, {"phone", 8}};
  state.activity_action_counts = {{core::ActivityActionKey{kSender, 7, 0}, 5},
                                  {core::ActivityActionKey{kSender, 7, 3}, 1}};
  state.invite_devices = {"friend"};
  state.applied_invite_devices = {{invite_tx.hash(), "friend"}};
  // Starts at 1,605 points. Taking back 5 for the steps and 1,500 for the invite leaves the
  // unrelated 100.
  state.activity_ledger.credit(kSender, 5 + 1'500 + 100, 7);  // the two reports and 100 more

  ASSERT_TRUE(revert_block(state, block_with({step_tx, invite_tx}), {}));

  EXPECT_TRUE(state.activity_report_credited.empty());
  EXPECT_TRUE(state.applied_step_keys.empty());
  EXPECT_EQ(state.step_device_day, (StepDeviceDay{{"phone", 8}}));
  EXPECT_EQ(state.activity_action_counts.at(core::ActivityActionKey{kSender, 7, 0}), 0u);
  EXPECT_EQ(state.activity_action_counts.at(core::ActivityActionKey{kSender, 7, 3}), 0u);
  EXPECT_EQ(state.activity_ledger.points_of(kSender), 100u);
  EXPECT_TRUE(state.invite_devices.empty())
      << "the same invite may come again on the branch that wins";
  EXPECT_TRUE(state.applied_invite_devices.empty());
}

TEST(RevertBlockTest, AnActivityUnlockThatWentThroughIsRefundedAtTodaysPrice) {
  ChainState state;
  state.activity_ledger.credit(kSender, 10, 0);
  core::ActivityUnlockPayload payload;
  payload.address = kSender;
  // The price rounds up: 2.5 points' worth costs 3, so the balance goes from 10 to 13.
  payload.amount = 5 * kCoin / 2;  // 2.5 coins: 3 points at the base rate of 10^18 per point
  core::ActivityUnlockPayload stranger = payload;
  stranger.address = kOther;  // no ledger entry: nothing to refund
  core::ActivityUnlockPayload refused = payload;
  refused.amount = 7 * kCoin;  // not marked as gone through: the cap refused it
  const core::Transaction unlocked = tx_of(TransactionType::ActivityUnlock{payload});
  const core::Transaction unknown = tx_of(TransactionType::ActivityUnlock{stranger}, 1);
  // The mark is what tells the undo that an unlock went through. The refused unlock gets none;
  // refunding it too would add 7 points and give 20.
  state.activity_report_credited[unlocked.hash()] = 1;
  state.activity_report_credited[unknown.hash()] = 1;
  ASSERT_TRUE(revert_block(
      state, block_with({unlocked, unknown, tx_of(TransactionType::ActivityUnlock{refused}, 2)}),
      {}));
  EXPECT_EQ(state.activity_ledger.points_of(kSender), 13u);
  EXPECT_TRUE(state.activity_report_credited.empty());
  // The undo must not create a ledger entry for an address that has none, though it still removes
  // that transaction's mark.
  EXPECT_FALSE(state.activity_ledger.entries().contains(kOther));
}

TEST(RevertBlockTest, WhatTheUndoLeavesAsItIs) {
  ChainState state;
  state.height = kHeight;
  const core::Address contract = contract_at(0xC1);
  place_contract(state, contract, {'c'}, kSender);
  state.contract_storage[{contract, {'k'}}] = {'v'};
  state.contract_logs.push_back(core::ContractLog{contract, {}, {}, kHeight});
  core::ContractExecPayload call;
  call.target = contract;
  core::Transaction t = tx_of(TransactionType::ContractExecution{call});
  t.sender = kSender;
  const core::Hash h = t.hash();
  // The call has no outputs of its own, so this index lies far beyond the outputs and the fee that
  // the undo removes.
  add_output_utxo(state, h, 61'440, output_to(core::gas_burn_address(), 5));
  const core::Block block = block_with({t});
  state.block_heights[block.header.hash()] = kHeight;
  state.zelvance_accumulator = StateLeaf{{'k'}, {'v'}, filled_hash(0x3C)};
  state.outstanding_forfeits[kOther] = 9;
  state.save_anchor_activity_state();
  // One record below the undone height, one at it and one above it: the undo drops those at or
  // above kHeight and keeps the first.
  state.gas_burn_records = {{filled_hash(1), core::Amount{1}, kHeight - 1},
                            {filled_hash(2), core::Amount{2}, kHeight},
                            {filled_hash(3), core::Amount{3}, kHeight + 4}};
  const AnchorBaseline baseline = state.anchor_baseline;

  ASSERT_TRUE(revert_block(state, block, {}));

  EXPECT_EQ(state.contracts.size(), 1u);
  EXPECT_EQ(state.contract_storage.size(), 1u);
  EXPECT_EQ(state.contract_logs.size(), 1u);
  EXPECT_TRUE(state.utxos.contains(OutPoint{h, 61'440})) << "settlement outputs stay";
  EXPECT_FALSE(state.block_heights.contains(block.header.hash())) << "the hash goes with the block";
  ASSERT_TRUE(state.zelvance_accumulator.has_value()) << "no priors of the block: the leaf stays";
  // The test never sets state_root, so this value can only have been written by the undo, from the
  // leaf's third member.
  EXPECT_EQ(state.state_root, filled_hash(0x3C)) << "the root is read from the leaf that stays";
  EXPECT_EQ(state.outstanding_forfeits.at(kOther), 9u);
  EXPECT_EQ(state.anchor_baseline.seen_txs, baseline.seen_txs);
  EXPECT_EQ(state.gas_burn_records,
            (std::deque<GasBurnRecord>{{filled_hash(1), core::Amount{1}, kHeight - 1}}));
}

// The height is unsigned, so taking one from 0 would wrap to the largest value; the undo has to
// stop at 0.
TEST(RevertBlockTest, TheEmptyGenesisBlockKeepsHeightZero) {
  ChainState state;
  // Starts from a root that is not zero, so the check below proves that the undo overwrites it.
  state.state_root = filled_hash(0x44);
  ASSERT_TRUE(revert_block(state, block_with({}, 0), {}));
  EXPECT_EQ(state.height, 0u);
  EXPECT_EQ(state.state_root, core::Hash{}) << "no leaf: all zero";
}

TEST(RevertBlockTest, ThePersistedStateAndTheStoredBlocksAgreeAfterTheUndo) {
  TempDir dir;
  ChainState state;
  state.storage = open_or_die(dir.config());
  const core::Block tip = block_with({}, 6);
  const core::Block below = block_with({}, 5);
  ASSERT_TRUE(state.put_block(below));
  ASSERT_TRUE(state.put_block(tip));
  state.height = 6;
  // Writes height 6 to the store first, so the 5 read back at the end has to come from the undo.
  // The test does not persist again after revert_block, which must do its own writing.
  ASSERT_TRUE(persist_chain_state(state));

  ASSERT_TRUE(revert_block(state, tip, {}));

  EXPECT_EQ(state.max_stored_block_height(), 5u)
      << "the undone block is not replayed at the next start";
  EXPECT_TRUE(state.get_block(5).has_value());
  auto height = state.storage->tree_get(kChainStateTree, text_bytes(kHeightKey));
  // This shows just that the read succeeded. A missing row comes back as an empty optional, which
  // the next comparison reports as a mismatch.
  ASSERT_TRUE(height.has_value());
  EXPECT_EQ(*height, height_key(5));
}

}  // namespace
}  // namespace orvane::storage::testing
