// The restart of a snapshot node from its snapshot column: the anchor comes back whole (anchor
// height and outputs included), short tip records restore nothing, and an older column's vault
// becomes the stake anchor and is rewritten in the current form.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_transfer.h"
#include "rpc/rpc_state.h"
#include "runtime_fixture.h"
#include "storage/storage.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

core::ByteSpan key(std::string_view text) {
  return core::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

struct SnapshotRestart : ::testing::Test {
  // The key the exporter and the importer run with.
  const std::optional<core::Keypair> operator_key =
      snapshot_key_from_text("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
  void SetUp() override {
    dir = fresh_test_dir("runtime-snapshot-restart");
    auto opened = storage::open_storage(storage::StorageConfig{dir.string(), 8});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store = *opened;

    // The exporter: blocks 1..4 stored in its own state (no store), two outputs, one validator.
    NodeRuntime source = make_runtime();
    source.snapshot_key = operator_key;
    source.chain_state.emplace();
    source.chain_state->storage = store;  // only to hand the blocks over
    core::Block block = core::Block::genesis();
    for (int i = 0; i < 4; ++i) {
      block = child_of(block);
      ASSERT_TRUE(source.chain_state->put_block(block).has_value());
    }
    anchor = block;
    place_output(*source.chain_state, 0x21, 0, fixtures::account(0x31), 5 * kCoin);
    place_output(*source.chain_state, 0x22, 3, fixtures::account(0x32), 7 * kCoin);
    source.consensus.register_validator(fixtures::account(0x41), 900, 1);
    source.consensus.last_block_timestamp = anchor.header.timestamp;
    source.consensus.current_height = 4;
    source.height = 4;
    source.tip_hash = anchor.header.hash();
    auto snapshot = export_snapshot(source);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    expected_utxos = source.chain_state->unspent_utxos();

    NodeRuntime importer = fresh();
    importer.snapshot_key = operator_key;
    ASSERT_TRUE(import_snapshot(importer, *snapshot).has_value());
    persist_snapshot_column(importer);
  }
  void TearDown() override {
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // A node starting over the same store.
  NodeRuntime fresh() {
    NodeRuntime runtime = make_runtime();
    runtime.store = store;
    runtime.chain_state.emplace();
    runtime.chain_state->storage = store;
    return runtime;
  }

  std::optional<core::Bytes> column(std::string_view name) {
    auto value = store->tree_get(storage::kSnapshotTree, key(name));
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
  void put(std::string_view name, const core::Bytes& value) {
    ASSERT_TRUE(store->tree_insert(storage::kSnapshotTree, key(name), value).has_value());
  }

  std::filesystem::path dir;
  std::optional<storage::Storage> store;
  core::Block anchor;
  std::vector<core::UtxoEntry> expected_utxos;
};

TEST_F(SnapshotRestart, RestartRestoresTheWholeAnchor) {
  NodeRuntime r = fresh();
  fixtures::LogCapture log({runtime_logger()});
  auto restored = restore_from_snapshot_column(r);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_TRUE(*restored);
  EXPECT_TRUE(log.contains("Restored chain state from snapshot column: height 4"));
  EXPECT_EQ(r.height, 4u);
  EXPECT_EQ(r.tip_hash, anchor.header.hash());
  EXPECT_TRUE(r.snapshot_node);
  EXPECT_TRUE(r.chain_synced);
  EXPECT_EQ(r.snapshot_anchor_height, 4u);
  EXPECT_EQ(r.anchor_utxos, expected_utxos);
  EXPECT_EQ(r.chain_state->unspent_utxos(), expected_utxos);
  EXPECT_EQ(r.consensus.current_height, 4u);
  EXPECT_EQ(r.consensus.last_block_timestamp, anchor.header.timestamp);
  ASSERT_EQ(r.consensus.snapshot_validators().size(), 1u);
  ASSERT_TRUE(r.block_tree.has_value());
  EXPECT_EQ(r.block_tree->tip_hash(), anchor.header.hash());
  EXPECT_EQ(r.stake_anchor.height, 4u);
  EXPECT_EQ(r.stake_ledger.tip, anchor.header.hash());
  EXPECT_EQ(r.rpc->chain_height->read([](std::uint64_t h) { return h; }), 4u);

  // With the anchor back, a reorganisation that stays above it passes and one that leaves the
  // chain below it does not.
  const core::Block above = child_of(anchor);
  r.block_tree->insert_block(above);
  EXPECT_TRUE(reorg_stays_above_anchor(r, above.header.hash()));
  const core::Block below = child_of(core::Block::genesis(), 9);
  r.block_tree->insert_block(below);
  EXPECT_FALSE(reorg_stays_above_anchor(r, below.header.hash()));
}

TEST_F(SnapshotRestart, TipRecordLengths) {
  core::Bytes tip = *column("tip");
  ASSERT_EQ(tip.size(), 48u);

  put("tip", core::Bytes(tip.begin(), tip.begin() + 47));
  NodeRuntime short_tip = fresh();
  auto none = restore_from_snapshot_column(short_tip);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(short_tip.height, 0u);
  EXPECT_FALSE(short_tip.snapshot_node);
  EXPECT_FALSE(short_tip.snapshot_anchor_height.has_value());

  core::Bytes longer = tip;
  longer.resize(56, 0xEE);
  put("tip", longer);
  NodeRuntime long_tip = fresh();
  auto restored = restore_from_snapshot_column(long_tip);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(*restored);
  EXPECT_EQ(long_tip.height, 4u);
  EXPECT_EQ(long_tip.consensus.last_block_timestamp, anchor.header.timestamp);

  NodeRuntime no_store = make_runtime();
  auto nothing = restore_from_snapshot_column(no_store);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(*nothing);
}

TEST_F(SnapshotRestart, LegacyVaultBecomesTheAnchorAndTheColumnIsRewritten) {
  const core::Bytes vault = *column("stake_anchor_vault");
  // A column of the older form: no stake anchor height and no whole anchor record.
  ASSERT_TRUE(store->tree_remove(storage::kSnapshotTree, key("stake_anchor_height")).has_value());
  ASSERT_TRUE(store->tree_remove(storage::kSnapshotTree, key("anchor")).has_value());
  put("staking_vault", vault);
  put("applied_stakes", core::Bytes{1});
  put("utxos", core::Bytes{0xFF});  // undecodable: an empty output set

  NodeRuntime r = fresh();
  fixtures::LogCapture log({runtime_logger()});
  ASSERT_TRUE(restore_from_snapshot_column(r).value_or(false));
  EXPECT_EQ(
      log.count("No stake anchor stored; adopting legacy snapshot vault at height 4 as baseline"),
      1u);
  EXPECT_TRUE(r.chain_state->unspent_utxos().empty());
  EXPECT_EQ(r.stake_anchor.height, 4u);
  EXPECT_FALSE(column("staking_vault").has_value());
  EXPECT_FALSE(column("applied_stakes").has_value());
  EXPECT_EQ(column("stake_anchor_vault"), vault);
  EXPECT_EQ(column("stake_anchor_height"), core::Bytes({4, 0, 0, 0, 0, 0, 0, 0}));

  // A second start finds the current form and logs nothing about a legacy vault.
  NodeRuntime again = fresh();
  log.clear();
  ASSERT_TRUE(restore_from_snapshot_column(again).value_or(false));
  EXPECT_EQ(log.warnings().size(), 0u);
}

}  // namespace
}  // namespace orvane::node
