// Rebuilds from blocks: of the canonical chain from genesis against the same chain committed
// live, and above a snapshot anchor against the anchor state with the blocks above replayed; what
// each keeps, what each writes, and what a failed write leaves.
#include "storage/rebuild.h"

#include <gtest/gtest.h>

#include "chain_builder.h"
#include "contract_fixtures.h"
#include "kill_states.h"
#include "storage/block_reads.h"
#include "storage/persistence.h"
#include "storage/startup_load.h"
#include "storage_fixtures.h"
#include "system_fixtures.h"

namespace orvane::storage::testing {
namespace {

constexpr std::string_view kState = kStateLogTarget;

std::vector<core::Block> chain_blocks(std::uint64_t first, std::uint64_t last) {
  std::vector<core::Block> blocks;
  for (std::uint64_t h = first; h <= last; ++h) blocks.push_back(chain_block(h));
  return blocks;
}

// chain_block(height) with a second transfer of the same output after the first: the commit
// applies the first and drops the copy.
core::Block block_with_double_spend(std::uint64_t height) {
  core::Block block = chain_block(height);
  core::Transaction copy = block.transactions[1];
  copy.nonce += 1'000;
  sign_as(copy, chain_proposer());
  block.transactions.push_back(copy);
  return block;
}

std::vector<core::Block> canonical_list(std::uint64_t last) {
  std::vector<core::Block> blocks = chain_blocks(0, last);
  blocks.back() = block_with_double_spend(last);
  return blocks;
}

// The list committed block by block into a fresh state, with the commits' dropped sets.
struct Committed {
  ChainState state;
  std::vector<DroppedSet> dropped;
};

Committed commit_all(const std::vector<core::Block>& blocks) {
  Committed live;
  for (const auto& block : blocks) {
    auto outcome = live.state.apply_block(block);
    if (!outcome) throw std::runtime_error(outcome.error().to_string());
    live.dropped.push_back(outcome->dropped);
  }
  return live;
}

// What an abandoned branch and earlier bookkeeping leave in a state before it is rebuilt.
void leave_another_branch(ChainState& state) {
  give(state, account(0x99), 5, 0x01);
  place_contract(state, contract_at(0xC1), {'c'}, account(0x99));
  state.contract_storage[{contract_at(0xC1), {'k'}}] = {'v'};
  state.contracts_dirty = true;
  state.contract_logs.push_back(core::ContractLog{contract_at(0xC1), {}, {'l'}, 3});
  state.gas_burn_records.push_back(GasBurnRecord{filled_hash(0x03), core::Amount{2}, 3});
  state.seen_txs.insert(filled_hash(0x02));
  state.pending_step_unlocks[account(0x98)] = 3;
  state.activity_ledger.credit(account(0x98), 40, 0);
  state.activity_action_counts[core::ActivityActionKey{account(0x98), 0, 4}] = 2;
  state.activity_report_credited[filled_hash(0x04)] = 2;
  state.step_device_day.insert({"phone", 0});
  state.applied_step_keys[filled_hash(0x04)] = {"phone", 0};
  state.reward_unlock_deductions[filled_hash(0x05)] = 1;
  state.zelvance_accumulator = StateLeaf{{'k'}, {'v'}, filled_hash(0x3C)};
  state.save_anchor_activity_state();
  state.invite_devices = {"kept"};
  state.applied_invite_devices = {{filled_hash(0x06), "kept"}};
  state.outstanding_forfeits[account(0x97)] = 9;
  state.height = 40;
  state.state_root = filled_hash(0x3C);
}

std::vector<LogLine> info_lines(const LogCapture& logs) {
  std::vector<LogLine> out;
  for (const auto& line : logs.lines()) {
    if (line.level == spdlog::level::info) out.push_back(line);
  }
  return out;
}

TEST(RebuildCanonicalChain, GivesTheLiveStateOfTheListWithItsDropsAndKeepsTheForfeits) {
  const std::vector<core::Block> blocks = canonical_list(30);
  const Committed live = commit_all(blocks);
  ASSERT_EQ(live.dropped.back().size(), 1u);

  TempDir dir;
  ChainState state;
  state.storage = open_or_die(dir.config());
  leave_another_branch(state);
  ASSERT_TRUE(persist_chain_state(state));
  ASSERT_TRUE(state.put_block(chain_block(35)));  // of the abandoned branch, above the list
  ASSERT_EQ(read_tree(*state.storage, kContractsTree).value().size(), 1u);
  LogCapture logs;

  RebuildOutcome outcome = rebuild_canonical_chain(state, blocks);
  ASSERT_TRUE(outcome.persisted) << outcome.persisted.error().to_string();

  EXPECT_EQ(outcome.dropped, live.dropped);
  const StateView expected = view_of(live.state);
  EXPECT_TRUE(view_of(state) == expected);
  EXPECT_TRUE(state.contract_logs.empty());
  EXPECT_TRUE(state.gas_burn_records.empty());
  EXPECT_EQ(state.outstanding_forfeits.at(account(0x97)), 9u);
  EXPECT_FALSE(state.anchor_baseline.seen_txs || state.anchor_baseline.activity_ledger ||
               state.anchor_baseline.pending_step_unlocks || state.anchor_baseline.invite_devices);
  EXPECT_EQ(info_lines(logs),
            (std::vector<LogLine>{
                info(kState, "Chain state rebuilt to canonical chain: height 30 (31 block(s))")}));

  // The store holds the list's blocks and the rebuilt state; the contracts of the other branch
  // are gone from it, and so is its block above the list.
  for (std::uint64_t h = 0; h <= 30; ++h) EXPECT_EQ(state.get_block(h), blocks[h]) << h;
  EXPECT_FALSE(state.get_block(35).has_value());
  EXPECT_EQ(state.max_stored_block_height(), 30u);
  EXPECT_TRUE(read_tree(*state.storage, kContractsTree).value().empty());
  EXPECT_TRUE(read_tree(*state.storage, kContractStorageTree).value().empty());
  EXPECT_EQ(state.storage->tree_get(kChainStateTree, text_bytes(kHeightKey)).value(),
            height_key(30));
  EXPECT_EQ(stored_seen_txs(*state.storage), expected.seen_txs);
}

TEST(RebuildCanonicalChain, ARestartAfterTheRebuildLoadsTheLiveState) {
  const std::vector<core::Block> blocks = canonical_list(20);
  const Committed live = commit_all(blocks);
  TempDir dir;
  {
    ChainState state;
    state.storage = open_or_die(dir.config());
    leave_another_branch(state);
    ASSERT_TRUE(persist_chain_state(state));
    ASSERT_TRUE(rebuild_canonical_chain(state, blocks).persisted);
  }
  auto loaded = load_chain_state(open_or_die(dir.config()));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(view_of(*loaded) == view_of(live.state));
}

TEST(RebuildCanonicalChain, CreditsTheInvitesOfTheListAgain) {
  SystemFixture f;
  ChainState live;
  f.prepare(live);
  const core::Block invite = block_at(1'440, {f.report({}, core::ActivityKind::Invite)});
  ASSERT_TRUE(live.apply_block(invite)->dropped.empty());
  ASSERT_EQ(live.invite_devices, (core::InviteDevices{"handset"}));
  const StateView committed = view_of(live);

  // Replayed by the rebuild, the invite is credited as the commit credited it, not refused as a
  // device already taken.
  RebuildOutcome outcome = rebuild_canonical_chain(live, {invite});
  ASSERT_TRUE(outcome.persisted);
  EXPECT_EQ(outcome.dropped, (std::vector<DroppedSet>{{}}));
  EXPECT_EQ(live.invite_devices, committed.invite_devices);
  EXPECT_EQ(live.applied_invite_devices, committed.applied_invite_devices);
  EXPECT_EQ(live.activity_report_credited, committed.activity_report_credited);
}

TEST(RebuildCanonicalChain,
     OntoAShorterBranchARestartLoadsTheRebuiltStateNotTheLongerBranchAboveIt) {
  TempDir dir;
  StateView rebuilt;
  {
    ChainState state;
    state.storage = open_or_die(dir.config());
    for (const core::Block& block : branch_blocks(0, 40)) ASSERT_TRUE(state.apply_block(block));
    ASSERT_TRUE(rebuild_canonical_chain(state, branch_blocks(1, 30)).persisted);
    rebuilt = view_of(state);
    ASSERT_EQ(rebuilt.height, 30u);
  }
  Storage reopened = open_or_die(dir.config());
  EXPECT_EQ(read_tree(reopened, kBlocksTree).value().size(), 31u)
      << "the longer branch's blocks 31..40 are gone";
  auto loaded = load_chain_state(std::move(reopened));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(view_of(*loaded) == rebuilt);
  EXPECT_EQ(loaded->height, 30u);
  EXPECT_EQ(loaded->utxos.size(), rebuilt.utxos.size());
}

TEST(RebuildCanonicalChain, OfAnEmptyListLeavesAnEmptyChainAtHeightZeroPersisted) {
  TempDir dir;
  ChainState state;
  state.storage = open_or_die(dir.config());
  leave_another_branch(state);
  ASSERT_TRUE(persist_chain_state(state));
  LogCapture logs;

  RebuildOutcome outcome = rebuild_canonical_chain(state, {});
  ASSERT_TRUE(outcome.persisted);
  EXPECT_TRUE(outcome.dropped.empty());
  EXPECT_TRUE(state.utxos.empty());
  EXPECT_TRUE(state.contracts.empty());
  EXPECT_TRUE(state.seen_txs.empty());
  EXPECT_EQ(state.activity_ledger, core::ActivityLedger());
  EXPECT_FALSE(state.zelvance_accumulator.has_value());
  EXPECT_EQ(state.height, 0u);
  EXPECT_EQ(state.state_root, core::Hash{});
  EXPECT_EQ(state.storage->tree_get(kChainStateTree, text_bytes(kHeightKey)).value(),
            height_key(0));
  EXPECT_EQ(state.storage->tree_get(kChainStateTree, text_bytes(kStateRootKey)).value(),
            core::Bytes(32, 0));
  EXPECT_EQ(info_lines(logs),
            (std::vector<LogLine>{
                info(kState, "Chain state rebuilt to canonical chain: height 0 (0 block(s))")}));
}

TEST(RebuildCanonicalChain, AFailedWriteLeavesTheStoreAndTheMemoryAsTheyWere) {
  const std::vector<core::Block> blocks = canonical_list(6);
  const Committed live = commit_all(blocks);
  TempDir dir;
  FaultyEnv faulty;
  {
    auto storage = open_storage_in_env(dir.config(), faulty.env.get());
    ASSERT_TRUE(storage);
    ChainState state;
    state.storage = std::move(*storage);
    leave_another_branch(state);
    ASSERT_TRUE(persist_chain_state(state));
    const WholeStateView before = whole_view_of(state);
    LogCapture logs;
    faulty.fs->fail_writes = true;
    RebuildOutcome outcome = rebuild_canonical_chain(state, blocks);
    faulty.fs->fail_writes = false;
    ASSERT_FALSE(outcome.persisted);
    EXPECT_EQ(outcome.persisted.error().kind(), core::ErrorKind::StorageError);
    EXPECT_EQ(outcome.dropped, live.dropped) << "the replay happened all the same";
    EXPECT_TRUE(whole_view_of(state) == before) << "the rebuild that was not stored is not kept";
    EXPECT_TRUE(info_lines(logs).empty());
  }
  Storage reopened = open_or_die(dir.config());
  EXPECT_EQ(reopened.tree_get(kChainStateTree, text_bytes(kHeightKey)).value(), height_key(40));
  EXPECT_FALSE(reopened.tree_get(kBlocksTree, height_key(0)).value().has_value());
  EXPECT_EQ(read_tree(reopened, kContractsTree).value().size(), 1u);
}

// A node bootstrapped at kAnchor: committed live up to it, with a contract and an output that
// only the anchor carries, its activity maps saved as the baseline, then committed on to
// kLiveTip.
constexpr std::uint64_t kAnchor = 12;
constexpr std::uint64_t kLiveTip = 34;

struct AnchoredNode {
  TempDir dir;
  ChainState state;
  std::vector<core::UtxoEntry> anchor_outputs;
  core::ContractStateBlob anchor_contracts;
  AnchorBaseline baseline;

  AnchoredNode() {
    state.storage = open_or_die(dir.config());
    reach_anchor(state);
    state.save_anchor_activity_state();
    baseline = state.anchor_baseline;
    anchor_outputs = state.unspent_utxos();
    core::UtxoEntry spent = anchor_outputs.front();
    spent.tx_hash = filled_hash(0x0F);
    spent.spent = true;  // a spent entry in the list is not installed
    anchor_outputs.push_back(spent);
    anchor_contracts = state.contract_state_blob();
    for (std::uint64_t h = kAnchor + 1; h <= kLiveTip; ++h) {
      if (!state.apply_block(chain_block(h))) throw std::runtime_error("live commit failed");
    }
    state.gas_burn_records.push_back(GasBurnRecord{filled_hash(0x03), core::Amount{2}, kLiveTip});
    state.outstanding_forfeits[account(0x97)] = 9;
    state.contract_logs.push_back(core::ContractLog{contract_at(0xC1), {}, {'n'}, kLiveTip});
  }

  // The state at the anchor: committed to the anchor (whose root is the leaf of block 10's work
  // proofs), the extra output and contract in place.
  static void reach_anchor(ChainState& s) {
    for (std::uint64_t h = 0; h <= kAnchor; ++h) {
      if (!s.apply_block(chain_block(h))) throw std::runtime_error("live commit failed");
    }
    give(s, account(0x99), 77, 0x0E);
    place_contract(s, contract_at(0xC1), {'c'}, account(0x99));
    s.contract_storage[{contract_at(0xC1), {'k'}}] = {'v'};
    s.contract_logs.push_back(core::ContractLog{contract_at(0xC1), {}, {'l'}, kAnchor});
  }
};

// The anchor state with the blocks after it up to `tip` replayed, as a rebuild above the anchor
// must give it: as a snapshot installs the anchor, no block hashes and no state leaf, but the
// anchor's root.
StateView anchor_with_replay(std::uint64_t tip, std::vector<DroppedSet>* dropped) {
  ChainState s;
  AnchoredNode::reach_anchor(s);
  s.block_heights.clear();
  s.zelvance_accumulator.reset();
  s.replace_utxos(s.unspent_utxos());  // a snapshot carries the unspent outputs only
  for (std::uint64_t h = kAnchor + 1; h <= tip; ++h)
    dropped->push_back(s.replay_block(chain_block(h)));
  return view_of(s);
}

TEST(RebuildAboveSnapshotAnchor, RestoresTheAnchorAndReplaysOnlyTheBlocksAboveIt) {
  AnchoredNode node;
  ChainState& state = node.state;
  constexpr std::uint64_t kTip = 26;  // below the live tip: the blocks above it go
  const std::vector<core::Block> above = chain_blocks(kAnchor + 1, kTip);
  LogCapture logs;

  RebuildOutcome outcome = rebuild_above_snapshot_anchor(state, kAnchor, node.anchor_outputs,
                                                         node.anchor_contracts, above);
  ASSERT_TRUE(outcome.persisted) << outcome.persisted.error().to_string();

  std::vector<DroppedSet> dropped;
  const StateView expected = anchor_with_replay(kTip, &dropped);
  EXPECT_EQ(outcome.dropped, dropped);
  EXPECT_EQ(outcome.dropped.size(), above.size());
  EXPECT_TRUE(view_of(state) == expected);
  EXPECT_EQ(state.height, kTip);
  EXPECT_TRUE(state.utxos.contains({filled_hash(0x0E), 0})) << "an output only the anchor carries";
  EXPECT_FALSE(state.utxos.contains({filled_hash(0x0F), 0}));
  // The anchor's logs come back with its contracts (no block below the anchor is held to replay
  // them from); the abandoned live tip's log does not.
  EXPECT_EQ(
      state.contract_logs,
      (std::deque<core::ContractLog>{core::ContractLog{contract_at(0xC1), {}, {'l'}, kAnchor}}));
  EXPECT_TRUE(state.gas_burn_records.empty());
  EXPECT_EQ(state.outstanding_forfeits.at(account(0x97)), 9u);
  EXPECT_EQ(info_lines(logs),
            (std::vector<LogLine>{info(
                kState, "Snapshot state rebuilt above anchor 12 to height 26 (14 block(s))")}));

  // Stored: the blocks up to the new tip, none above it, the anchor's contracts, the new height.
  EXPECT_EQ(state.max_stored_block_height(), kTip);
  for (std::uint64_t h = 0; h <= kTip; ++h) EXPECT_EQ(state.get_block(h), chain_block(h)) << h;
  EXPECT_EQ(read_tree(*state.storage, kBlocksTree).value().size(), kTip + 1);
  EXPECT_EQ(read_tree(*state.storage, kContractsTree).value().size(), 1u);
  EXPECT_EQ(read_tree(*state.storage, kContractStorageTree).value().size(), 1u);
  EXPECT_EQ(state.storage->tree_get(kChainStateTree, text_bytes(kHeightKey)).value(),
            height_key(kTip));
}

// Blocks without work proofs keep the root they find: a switch whose winning blocks above the
// anchor carry none stands at the anchor's root, in memory and in the store, as a node that
// applied every block does.
TEST(RebuildAboveSnapshotAnchor, BlocksWithoutWorkProofsKeepTheAnchorsRoot) {
  AnchoredNode node;
  ChainState& state = node.state;
  ChainState at_anchor;
  AnchoredNode::reach_anchor(at_anchor);
  const core::Hash anchor_root = at_anchor.state_root;
  ASSERT_NE(anchor_root, core::Hash{}) << "block 10 carries work proofs";
  ASSERT_NE(state.state_root, anchor_root) << "the live tip has a leaf of its own";
  for (const std::uint64_t tip : {kAnchor, std::uint64_t{19}}) {
    SCOPED_TRACE(tip);
    ASSERT_TRUE(rebuild_above_snapshot_anchor(state, kAnchor, node.anchor_outputs,
                                              node.anchor_contracts, chain_blocks(kAnchor + 1, tip))
                    .persisted);
    EXPECT_EQ(state.state_root, anchor_root);
    EXPECT_EQ(state.storage->tree_get(kChainStateTree, text_bytes(kStateRootKey)).value(),
              core::Bytes(anchor_root.bytes.begin(), anchor_root.bytes.end()));
  }
}

TEST(RebuildAboveSnapshotAnchor, WithNoBlocksAboveGivesTheAnchorStateBackAgainAndAgain) {
  AnchoredNode node;
  ChainState& state = node.state;
  std::vector<DroppedSet> none;
  const StateView at_anchor = anchor_with_replay(kAnchor, &none);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    LogCapture logs;
    RebuildOutcome outcome = rebuild_above_snapshot_anchor(state, kAnchor, node.anchor_outputs,
                                                           node.anchor_contracts, {});
    ASSERT_TRUE(outcome.persisted);
    EXPECT_TRUE(outcome.dropped.empty());
    EXPECT_TRUE(view_of(state) == at_anchor);
    EXPECT_EQ(state.anchor_baseline.seen_txs, node.baseline.seen_txs)
        << "the baseline stays for the next rebuild";
    EXPECT_EQ(state.anchor_baseline.activity_ledger, node.baseline.activity_ledger);
    EXPECT_EQ(state.max_stored_block_height(), kAnchor)
        << "every stored block above the anchor goes";
    EXPECT_EQ(read_tree(*state.storage, kBlocksTree).value().size(), kAnchor + 1);
    EXPECT_EQ(info_lines(logs),
              (std::vector<LogLine>{info(
                  kState, "Snapshot state rebuilt above anchor 12 to height 12 (0 block(s))")}));
  }
  // A map changed since the anchor is set back to its baseline copy.
  state.seen_txs.insert(filled_hash(0x55));
  ASSERT_TRUE(
      rebuild_above_snapshot_anchor(state, kAnchor, node.anchor_outputs, node.anchor_contracts, {})
          .persisted);
  EXPECT_EQ(state.seen_txs, *node.baseline.seen_txs);
}

TEST(RebuildAboveSnapshotAnchor, WithoutASavedBaselineTheActivityMapsStartEmpty) {
  ChainState state;
  leave_another_branch(state);
  state.anchor_baseline = AnchorBaseline{};
  core::UtxoEntry kept{filled_hash(0x07), 1, core::Amount{5}, account(0x01), {}, false, false};
  core::UtxoEntry spent{filled_hash(0x08), 0, core::Amount{5}, account(0x01), {}, true, false};

  RebuildOutcome outcome =
      rebuild_above_snapshot_anchor(state, 10, {kept, spent}, core::ContractStateBlob{}, {});
  ASSERT_TRUE(outcome.persisted) << "without storage nothing is written and nothing fails";

  EXPECT_EQ(state.utxos, (UtxoMap{{OutPoint{filled_hash(0x07), 1}, kept}}));
  EXPECT_EQ(state.height, 10u);
  EXPECT_TRUE(state.seen_txs.empty());
  EXPECT_TRUE(state.pending_step_unlocks.empty());
  EXPECT_EQ(state.activity_ledger, core::ActivityLedger());
  EXPECT_TRUE(state.activity_action_counts.empty());
  EXPECT_TRUE(state.activity_report_credited.empty());
  EXPECT_TRUE(state.step_device_day.empty());
  EXPECT_TRUE(state.applied_step_keys.empty());
  EXPECT_TRUE(state.invite_devices.empty());
  EXPECT_TRUE(state.applied_invite_devices.empty());
  EXPECT_TRUE(state.contracts.empty());
  EXPECT_TRUE(state.contracts_dirty);
  EXPECT_TRUE(state.reward_unlock_deductions.empty());
  EXPECT_EQ(state.state_root, core::Hash{});
  EXPECT_EQ(state.outstanding_forfeits.at(account(0x97)), 9u);
}

}  // namespace
}  // namespace orvane::storage::testing
