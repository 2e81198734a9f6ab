// Installing a snapshot's chain state: the outputs, height and root, and the whole import written
// in one batch with the caller's own anchor keys; and the reset of a forced re-sync.

#include <gtest/gtest.h>

#include "kill_states.h"
#include "storage/contract_fixtures.h"
#include "storage/rebuild.h"
#include "storage/snapshot_install.h"
#include "storage/startup_load.h"
#include "storage/block_reads.h"
#include "storage/storage_fixtures.h"

namespace orvane::storage::testing {
namespace {

// Exercises the two ways a chain state is replaced as a whole: taking over a snapshot and
// resetting to genesis. The first test works on memory alone, while the install tests feed the
// state built by sample_snapshot through install_snapshot and then open the same directory again
// to see what reached the store. The clearing tests fill memory and trees first, so that an empty
// result afterwards means something. Tests that reopen a directory let go of the first handle
// before they open the second.
const core::Address kOwner = account(0x5E);

// The fill byte and the index together form the output's key in the map, so outputs in one list
// need distinct pairs or they would collapse into one entry.
core::UtxoEntry unspent(std::uint8_t fill, std::uint32_t index, core::u128 amount) {
  return core::UtxoEntry{filled_hash(fill), index, core::Amount{amount}, kOwner, {}, false, false};
}

// Three outputs go in and one is marked spent, so the map must hold two and the log line must say
// 2 UTXOs, not 3. The output given to the state beforehand must be gone, which shows that the map
// is replaced and not merged.
TEST(ApplySnapshotStateTest, KeepsOnlyTheListsUnspentOutputsAndLogsTheirCount) {
  ChainState state;
  give(state, kOwner, 999, 0x77);  // replaced
  // A leaf left from the earlier state, present so that the check for its absence below cannot
  // pass by default.
  state.zelvance_accumulator = StateLeaf{{'k'}, {'v'}, filled_hash(0x3C)};
  state.block_heights[filled_hash(0x01)] = 3;
  core::UtxoEntry spent = unspent(0x02, 0, 5);
  spent.spent = true;
  // The spent output sits in the middle, so the expected map is built from positions 0 and 2.
  const std::vector<core::UtxoEntry> outputs = {unspent(0x01, 1, 10), spent, unspent(0x03, 0, 30)};
  LogCapture logs;

  // No storage is attached to this state, so the call has to do its work in memory alone.
  apply_snapshot_state(state, 120, filled_hash(0xAB), outputs);

  const UtxoMap expected = {{OutPoint{filled_hash(0x01), 1}, outputs[0]},
                            {OutPoint{filled_hash(0x03), 0}, outputs[2]}};
  EXPECT_EQ(state.utxos, expected);
  EXPECT_EQ(state.height, 120u);
  EXPECT_EQ(state.state_root, filled_hash(0xAB));
  EXPECT_FALSE(state.zelvance_accumulator.has_value());
  EXPECT_EQ(state.block_heights.size(), 1u) << "not touched";
  EXPECT_EQ(logs.lines(),
            (std::vector<LogLine>{
                LogLine{std::string(kStateLogTarget), spdlog::level::info,
                        "Chain state applied from snapshot: height 120, 2 UTXOs, root "
                        "0xabababababababababababababababababababababababababababababababab"}}));
}

// Gives each part it sets a value that is not empty, so a part lost during install or reload shows
// up as a mismatch instead of two empty containers comparing equal.
SnapshotChainState sample_snapshot() {
  SnapshotChainState s;
  s.height = 40;
  s.state_root = filled_hash(0x40);
  s.outputs = {unspent(0x01, 0, 10)};
  // The block's height has to agree with the snapshot's height of 40, because the tests read the
  // tip back with get_block(40).
  core::Block tip = sample_block(40, 1);
  s.tip_block = tip;
  const core::Address contract = contract_at(0xC1);
  core::ContractMeta meta;
  meta.code = {'c', 'o', 'd', 'e'};
  meta.owner = kOwner;
  s.contracts.contracts = {{contract, meta}};
  s.contracts.kv = {core::ContractKvRow{contract, {'k'}, {'v'}}};
  s.contracts.logs = {core::ContractLog{contract, {}, {'l'}, 39}};
  s.pending_step_unlocks = {{kOwner, 5}};
  s.activity_ledger.credit(kOwner, 70, 0);
  s.activity_action_counts = {{core::ActivityActionKey{kOwner, 0, 1}, 1}};
  s.activity_report_credited = {{filled_hash(0x09), 2}};
  s.step_device_day = {{"phone", 0}};
  s.seen_txs = {filled_hash(0x0A)};
  s.invite_devices = {"friend"};
  // Uses another key than the 0x0B entry the tests put in the old state, so replacing the map can
  // be told from merging into it.
  s.applied_step_keys = {{filled_hash(0x0C), {"new", 2}}};
  return s;
}

TEST(InstallSnapshotTest, InstallsInImportOrderAndWritesEverythingAtOnce) {
  TempDir dir;
  const SnapshotChainState snapshot = sample_snapshot();
  {
    ChainState state;
    state.storage = open_or_die(dir.config());
    // What the state held before is the old chain's: the snapshot's replaces it.
    state.applied_step_keys = {{filled_hash(0x0B), {"old", 1}}};
    WriteBatch anchor;
    // A batch takes the tree's column and not its name, so the column is looked up first.
    auto column = state.storage->lookup_tree(kSnapshotTree);
    ASSERT_TRUE(column.has_value());
    // This only queues the row. It reaches the store with the install's own write, which the
    // lookup through the reopened handle confirms.
    anchor.put(*column, text_bytes("tip"), core::Bytes(48, 0x01));

    ASSERT_TRUE(install_snapshot(state, snapshot, std::move(anchor)));

    EXPECT_EQ(state.height, 40u);
    EXPECT_EQ(state.contract_logs.size(), 1u);
    EXPECT_EQ(state.seen_txs, snapshot.seen_txs);
    EXPECT_EQ(state.applied_step_keys, snapshot.applied_step_keys);
    // The install also leaves a baseline in memory that equals the snapshot's ledger and invite
    // devices.
    ASSERT_TRUE(state.anchor_baseline.activity_ledger.has_value());
    EXPECT_EQ(*state.anchor_baseline.activity_ledger, snapshot.activity_ledger);
    EXPECT_EQ(state.anchor_baseline.invite_devices, snapshot.invite_devices);
    EXPECT_FALSE(state.contracts_dirty) << "persisted";
  }
  // A fresh handle sees the installed state in the store.
  ChainState reopened;
  reopened.storage = open_or_die(dir.config());
  EXPECT_EQ(reopened.get_block(40), snapshot.tip_block);
  // Compares the stored bytes themselves, so the height is checked without going through the
  // loader.
  EXPECT_EQ(reopened.storage->tree_get(kChainStateTree, text_bytes(kHeightKey)).value(),
            height_key(40));
  EXPECT_EQ(stored_seen_txs(*reopened.storage), snapshot.seen_txs);
  EXPECT_EQ(reopened.storage->tree_get(kSnapshotTree, text_bytes("tip")).value(),
            core::Bytes(48, 0x01));
  auto contracts = read_tree(*reopened.storage, kContractsTree);
  ASSERT_TRUE(contracts.has_value());
  EXPECT_EQ(contracts->size(), 1u);
}

TEST(InstallSnapshotTest, ARestartLoadsTheInstalledStateWhole) {
  TempDir dir;
  const SnapshotChainState snapshot = sample_snapshot();
  // Declared outside the block below because its memory is compared with the loaded state after
  // the restart.
  ChainState installed;
  {
    installed.storage = open_or_die(dir.config());
    installed.applied_step_keys = {{filled_hash(0x0B), {"old", 1}}};
    installed.applied_invite_devices = {{filled_hash(0x0C), "friend"}};
    WriteBatch anchor;
    anchor.put(installed.storage->lookup_tree(kSnapshotTree).value(), text_bytes("tip"),
               core::Bytes(32, 0x01));
    ASSERT_TRUE(install_snapshot(installed, snapshot, std::move(anchor)));
    // The state outlives this block, so the end of the scope would not release its storage; the
    // handle is dropped by hand before the directory is opened again.
    installed.storage.reset();
  }
  auto loaded = load_chain_state(open_or_die(dir.config()));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const ChainState& state = *loaded;
  EXPECT_EQ(state.height, 40u);
  EXPECT_EQ(state.state_root, filled_hash(0x40));
  EXPECT_EQ(state.get_block(40), snapshot.tip_block);
  // Compared with the installed state's memory, not with the snapshot, so this shows that the
  // store and the memory agree after the install.
  EXPECT_EQ(state.contracts, installed.contracts);
  EXPECT_EQ(state.contract_storage, installed.contract_storage);
  // Guards the two comparisons above against passing on empty maps.
  ASSERT_EQ(state.contracts.size(), 1u);
  EXPECT_EQ(state.pending_step_unlocks, snapshot.pending_step_unlocks);
  EXPECT_EQ(state.activity_ledger, snapshot.activity_ledger);
  EXPECT_EQ(state.activity_action_counts, snapshot.activity_action_counts);
  EXPECT_EQ(state.activity_report_credited, snapshot.activity_report_credited);
  EXPECT_EQ(state.step_device_day, snapshot.step_device_day);
  EXPECT_EQ(state.seen_txs, snapshot.seen_txs);
  EXPECT_EQ(state.invite_devices, snapshot.invite_devices);
  EXPECT_EQ(state.applied_step_keys, installed.applied_step_keys) << "kept through the install";
  EXPECT_EQ(state.applied_invite_devices, installed.applied_invite_devices);
  // The outputs come back from the anchor the node keeps, not from a replay of blocks.
  EXPECT_TRUE(state.utxos.empty());
  // The baseline lives in memory only: after the restart there is none.
  EXPECT_FALSE(state.anchor_baseline.activity_ledger.has_value());
}

TEST(ClearChainStorageTest, ResetsTheChainPartAndEmptiesItsTreesInOneWrite) {
  TempDir dir;
  ChainState state;
  state.storage = open_or_die(dir.config());
  ASSERT_TRUE(state.put_block(sample_block(0)));
  ASSERT_TRUE(state.put_block(sample_block(1)));
  // Rows written straight into the trees, one in a tree that must be emptied and one in the
  // snapshot tree, which must survive.
  ASSERT_TRUE(state.storage->tree_insert(kBlockHashesTree, text_bytes("h"), text_bytes("1")));
  ASSERT_TRUE(state.storage->tree_insert(kSnapshotTree, text_bytes("tip"), core::Bytes(48, 0)));
  place_contract(state, contract_at(0xC1), {'c'}, kOwner);
  give(state, kOwner, 5, 0x01);
  state.height = 1;
  state.state_root = filled_hash(0x33);
  state.seen_txs = {filled_hash(0x0A)};
  state.contract_logs.push_back(core::ContractLog{});
  state.gas_burn_records.push_back(GasBurnRecord{});
  state.zelvance_accumulator = StateLeaf{};
  // Writes the state out first, so the clear has stored rows to remove and a stored height of 1 to
  // overwrite.
  ASSERT_TRUE(persist_chain_state(state));
  // Starts capturing only after the setup, since the check below expects exactly one line.
  LogCapture logs;

  ASSERT_TRUE(clear_chain_storage(state));

  EXPECT_TRUE(state.utxos.empty());
  EXPECT_TRUE(state.contracts.empty());
  EXPECT_TRUE(state.gas_burn_records.empty());
  EXPECT_FALSE(state.zelvance_accumulator.has_value());
  EXPECT_EQ(state.height, 0u);
  EXPECT_EQ(state.state_root, core::Hash{});
  // A re-download must apply every transaction again: nothing the old chain wrote stays.
  EXPECT_TRUE(state.seen_txs.empty());
  EXPECT_TRUE(state.contract_logs.empty());
  for (std::string_view tree :
       {kBlocksTree, kBlockHashesTree, kContractsTree, kContractStorageTree}) {
    SCOPED_TRACE(tree);
    EXPECT_TRUE(read_tree(*state.storage, tree).value().empty());
  }
  EXPECT_TRUE(read_tree(*state.storage, kSnapshotTree).value().size() == 1)
      << "the snapshot anchor stays";
  // The height row is not removed with the blocks but holds zero afterwards.
  EXPECT_EQ(state.storage->tree_get(kChainStateTree, text_bytes(kHeightKey)).value(),
            height_key(0));
  EXPECT_EQ(logs.lines(),
            (std::vector<LogLine>{
                LogLine{std::string(kStateLogTarget), spdlog::level::info,
                        "Chain storage cleared: forked blocks removed, state reset to genesis"}}));
}

// The test before shows that a plain clear leaves the snapshot tree alone. Here the caller's batch
// asks for that tree to be emptied and for one chain state row to go, and both must happen along
// with the clear.
TEST(ClearChainStorageTest, TheCallersOperationsGoInTheSameWrite) {
  TempDir dir;
  ChainState state;
  state.storage = open_or_die(dir.config());
  ASSERT_TRUE(state.put_block(sample_block(0)));
  ASSERT_TRUE(
      state.storage->tree_insert(kChainStateTree, text_bytes("ledger_key"), text_bytes("1")));
  ASSERT_TRUE(state.storage->tree_insert(kSnapshotTree, text_bytes("tip"), core::Bytes(48, 0)));
  state.height = 3;
  ASSERT_TRUE(persist_chain_state(state));

  WriteBatch with;
  with.remove(state.storage->lookup_tree(kChainStateTree).value(), text_bytes("ledger_key"));
  ASSERT_TRUE(state.storage->add_clear(with, kSnapshotTree));
  ASSERT_TRUE(clear_chain_storage(state, std::move(with)));
  // The outer value says that the read succeeded, the inner one whether the key exists, so a
  // failed read is not mistaken for a removed row.
  EXPECT_FALSE(
      state.storage->tree_get(kChainStateTree, text_bytes("ledger_key")).value().has_value());
  EXPECT_TRUE(read_tree(*state.storage, kSnapshotTree).value().empty());
  EXPECT_TRUE(read_tree(*state.storage, kBlocksTree).value().empty());
}

// A missing store is not an error: the call succeeds and resets the memory.
TEST(ClearChainStorageTest, WithoutStorageOnlyTheMemoryIsReset) {
  ChainState state;
  give(state, kOwner, 5, 0x01);
  state.height = 9;
  ASSERT_TRUE(clear_chain_storage(state));
  EXPECT_TRUE(state.utxos.empty());
  EXPECT_EQ(state.height, 0u);
  // Nothing was persisted here, so the contracts still count as dirty, unlike after an install
  // that wrote them to a store.
  EXPECT_TRUE(state.contracts_dirty);
}

}  // namespace
}  // namespace orvane::storage::testing
