// Blocks committed to the log without a sync, then made durable by one sync: until that sync a
// power loss may take back blocks at the tail, but never part of one, and afterwards none. Blocks
// whose commits are gathered reach the log only at that sync, in its one write: a power loss
// before it or during it takes back all of them, never some.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "chain_builder.h"
#include "power_loss.h"
#include "storage/startup_load.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

constexpr std::uint64_t kSyncedTip = 5;
constexpr std::uint64_t kLoggedTip = 17;

// The state and blocks the image at `dir` loads, checked to be those of one whole block of the
// test chain; gives its height.
std::uint64_t whole_block_height(const std::filesystem::path& dir) {
  auto loaded = load_chain_state(testing::open_or_die(StorageConfig{dir.string(), 8}));
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  if (!loaded) return 0;
  const std::uint64_t height = loaded->height;
  ChainState reference;
  for (std::uint64_t h = 0; h <= height; ++h) {
    EXPECT_TRUE(reference.apply_block(testing::chain_block(h)));
  }
  EXPECT_TRUE(testing::view_of(*loaded) == testing::view_of(reference))
      << "the image does not hold the state after block " << height;
  auto keys = loaded->storage->scan_keys(kBlocksTree);
  EXPECT_TRUE(keys && keys->size() == height + 1) << "the stored blocks are not 0.." << height;
  return height;
}

// Opens a store in `dir` under the power-loss file system and commits the chain up to
// kSyncedTip the ordinary, synced way.
void open_with_synced_chain(const testing::TempDir& dir, testing::PowerLossEnv& power,
                            ChainState& state) {
  auto opened = open_storage_in_env(dir.config(), power.env.get());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto loaded = load_chain_state(std::move(*opened));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  state = std::move(*loaded);
  for (std::uint64_t h = 0; h <= kSyncedTip; ++h)
    ASSERT_TRUE(state.apply_block(testing::chain_block(h)));
}

TEST(UnsyncedCommits, APowerLossTakesBackWholeBlocksUntilTheSyncAndNoneAfter) {
  testing::TempDir dir;
  testing::PowerLossEnv power;
  ChainState state;
  ASSERT_NO_FATAL_FAILURE(open_with_synced_chain(dir, power, state));

  state.commit_durability = Durability::kLogged;
  for (std::uint64_t h = kSyncedTip + 1; h <= kLoggedTip; ++h) {
    ASSERT_TRUE(state.apply_block(testing::chain_block(h)));
  }
  // The bytes written since the last sync: the log's tail, the unsynced blocks' batches.
  std::uint64_t unsynced = 0;
  for (const auto& [name, durable] : power.fs->synced_lengths()) {
    const auto file = std::filesystem::path(dir.db_path()) / name;
    if (std::filesystem::exists(file)) unsynced += std::filesystem::file_size(file) - durable;
  }
  ASSERT_GT(unsynced, 0u) << "the commits were synced after all";

  // Power lost before the sync, with none, some or all of the unsynced log flushed by chance:
  // the store is at a whole block between the synced tip and the last commit, the one torn
  // across the cut lost whole.
  struct Cut {
    std::uint64_t tail;
    std::uint64_t lowest;
    std::uint64_t highest;
  };
  const Cut cuts[] = {{0, kSyncedTip, kSyncedTip},
                      {1, kSyncedTip, kSyncedTip},
                      {unsynced / 3, kSyncedTip + 1, kLoggedTip - 1},
                      {unsynced / 2, kSyncedTip + 1, kLoggedTip - 1},
                      {unsynced * 2 / 3, kSyncedTip + 1, kLoggedTip - 1},
                      {unsynced - 1, kLoggedTip - 1, kLoggedTip - 1},
                      {unsynced, kLoggedTip, kLoggedTip}};
  std::uint64_t previous = kSyncedTip;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE("tail " + std::to_string(cut.tail) + " of " + std::to_string(unsynced));
    const auto copy = dir.path() / ("before-sync-" + std::to_string(cut.tail));
    testing::copy_power_loss_image(*power.fs, power.fs->synced_lengths(), dir.db_path(), copy,
                                   cut.tail);
    const std::uint64_t height = whole_block_height(copy);
    EXPECT_GE(height, cut.lowest);
    EXPECT_LE(height, cut.highest);
    // More of the log flushed never means fewer blocks.
    EXPECT_GE(height, previous);
    previous = height;
  }

  ASSERT_TRUE(state.storage->sync());
  const auto after = dir.path() / "after-sync";
  testing::copy_power_loss_image(*power.fs, power.fs->synced_lengths(), dir.db_path(), after);
  EXPECT_EQ(whole_block_height(after), kLoggedTip);
}

// The bytes the store's files at `db` gained since `durable` was taken.
std::uint64_t written_since(const testing::PowerLossFileSystem& fs,
                            const std::map<std::string, std::uint64_t>& durable,
                            const std::filesystem::path& db) {
  std::uint64_t bytes = 0;
  for (const auto& [name, length] : fs.synced_lengths()) {
    const auto file = db / name;
    if (!std::filesystem::exists(file)) continue;
    const auto it = durable.find(name);
    bytes += std::filesystem::file_size(file) - (it == durable.end() ? 0 : it->second);
  }
  return bytes;
}

TEST(GatheredCommits, ReachTheStoreOnlyAllTogetherInTheSyncsOneWrite) {
  testing::TempDir dir;
  testing::PowerLossEnv power;
  ChainState state;
  ASSERT_NO_FATAL_FAILURE(open_with_synced_chain(dir, power, state));
  const std::map<std::string, std::uint64_t> before = power.fs->synced_lengths();

  state.commit_durability = Durability::kGathered;
  for (std::uint64_t h = kSyncedTip + 1; h <= kLoggedTip; ++h) {
    ASSERT_TRUE(state.apply_block(testing::chain_block(h)));
  }
  // Nothing of the gathered commits reached a file yet: a kill now loses them all, and the
  // store is still at the last synced block.
  EXPECT_EQ(written_since(*power.fs, before, dir.db_path()), 0u);
  EXPECT_EQ(state.height, kLoggedTip);

  ASSERT_TRUE(state.storage->sync());
  const std::uint64_t written = written_since(*power.fs, before, dir.db_path());
  ASSERT_GT(written, 0u);
  // The power went during the sync's write, with none, some or all of it on the disk: either no
  // gathered block or every one, each with its state.
  const std::uint64_t tails[] = {0, 1, written / 3, written / 2, written - 1, written};
  for (const std::uint64_t tail : tails) {
    SCOPED_TRACE("tail " + std::to_string(tail) + " of " + std::to_string(written));
    const auto copy = dir.path() / ("during-sync-" + std::to_string(tail));
    testing::copy_power_loss_image(*power.fs, before, dir.db_path(), copy, tail);
    EXPECT_EQ(whole_block_height(copy), tail == written ? kLoggedTip : kSyncedTip);
  }
  const auto after = dir.path() / "after-sync";
  testing::copy_power_loss_image(*power.fs, power.fs->synced_lengths(), dir.db_path(), after);
  EXPECT_EQ(whole_block_height(after), kLoggedTip);
}

}  // namespace
}  // namespace orvane::storage
