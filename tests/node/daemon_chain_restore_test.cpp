// A snapshot anchor that cannot be read stops both the start-up and snapshot-export: going on
// would restart a snapshot node from genesis, or tell its operator the store holds no chain.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/base/bytes.h"
#include "node/daemon/chain_restore.h"
#include "node/daemon/snapshot_export_command.h"
#include "node/runtime/snapshot_column.h"
#include "runtime_fixture.h"
#include "storage/storage.h"
#include "storage/storage_fixtures.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

core::ByteSpan text_bytes(std::string_view text) {
  return core::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A store holding an anchor tip record in a table file (reopening moves the log into one) and
// stored blocks that a fallback replay would pick up.
void write_anchor_and_blocks(const storage::StorageConfig& config) {
  {
    storage::Storage store = storage::testing::open_or_die(config);
    // Larger than what the store reads ahead when it opens a table, so reading it needs the file.
    core::Bytes tip(kSnapshotTipRecordBytes + (1 << 20));
    std::mt19937 random(7);
    for (auto& byte : tip) byte = static_cast<std::uint8_t>(random());
    ASSERT_TRUE(store.tree_insert(storage::kSnapshotTree, text_bytes(snapshot_keys::kTip), tip)
                    .has_value());
    storage::ChainState state;
    state.storage = store;
    core::Block block = core::Block::genesis();
    for (int i = 0; i < 3; ++i) {
      block = child_of(block);
      ASSERT_TRUE(state.put_block(block).has_value());
    }
  }
  storage::testing::open_or_die(config);
}

TEST(ChainRestoreAtStart, AnUnreadableAnchorStopsTheStartAndTheExport) {
  storage::testing::TempDir dir;
  write_anchor_and_blocks(dir.config());
  storage::testing::FaultyEnv faulty;
  auto opened = storage::open_storage_in_env(dir.config(), faulty.env.get());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();

  auto runtime_over_store = [&] {
    NodeRuntime runtime = make_runtime();
    runtime.store = *opened;
    runtime.chain_state.emplace();
    runtime.chain_state->storage = *opened;
    return runtime;
  };
  faulty.fs->fail_reads = true;

  NodeRuntime starting = runtime_over_store();
  auto restored = restore_chain_at_start(starting, {});
  ASSERT_FALSE(restored.has_value());
  EXPECT_TRUE(restored.error().starts_with(
      "Could not read the snapshot anchor: Storage error: Get error: "))
      << restored.error();
  EXPECT_EQ(starting.height, 0u);

  NodeRuntime exporting = runtime_over_store();
  std::string out;
  auto exported = export_attached_snapshot(exporting, dir.db_path(), dir.path() / "snap.bin", out);
  ASSERT_FALSE(exported.has_value());
  EXPECT_TRUE(exported.error().message().starts_with(
      "Could not read the snapshot anchor: Storage error: Get error: "))
      << exported.error().message();
  EXPECT_EQ(out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "snap.bin"));

  // With the store readable again the same anchor is found: it was the read that failed.
  faulty.fs->fail_reads = false;
  NodeRuntime retried = runtime_over_store();
  auto anchored = restore_from_snapshot_column(retried);
  ASSERT_TRUE(anchored.has_value()) << anchored.error().to_string();
  EXPECT_TRUE(*anchored);
}

}  // namespace
}  // namespace orvane::node
