// Kills a process that rebuilds the chain state onto one branch after another, or installs one
// snapshot after another, at random moments, and checks after every reopening that the store
// loads as the state after one whole operation, no older than the last one acknowledged.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "chain_builder.h"
#include "kill_states.h"
#include "storage/block_reads.h"
#include "storage/rebuild.h"
#include "storage/startup_load.h"
#include "storage_fixtures.h"

namespace orvane::storage::testing {
namespace {

constexpr int kRounds = 6;

struct Killer {
  std::mt19937_64 rng;
  std::uniform_int_distribution<int> delay_us{0, 30'000};

  explicit Killer(std::uint64_t seed) : rng(seed) {}
  std::chrono::microseconds next_delay() { return std::chrono::microseconds(delay_us(rng)); }
};

ChainState load_or_throw(const TempDir& dir) {
  auto loaded = load_chain_state(open_or_die(dir.config()));
  if (!loaded) throw std::runtime_error(loaded.error().to_string());
  return std::move(*loaded);
}

// The state a canonical rebuild onto `branch` gives, from any state.
StateView rebuilt_onto(std::uint64_t branch) {
  ChainState state;
  if (!rebuild_canonical_chain(state, branch_blocks(branch, kRebuildTip)).persisted) {
    throw std::runtime_error("a rebuild without storage failed");
  }
  return view_of(state);
}

TEST(RebuildCrashTest, EveryReopenLoadsTheStateOfOneWholeRebuild) {
  TempDir dir;
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Killer killer(seed);

  std::optional<std::uint64_t> landed;
  int in_flight_landed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t first = landed ? *landed + 1 : 0;
    auto killed =
        run_and_kill(ORVANE_REBUILD_WRITER_PATH, {dir.db_path(), "rebuild", std::to_string(first)},
                     killer.next_delay());
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->first_ack, first);
    const std::uint64_t acked = killed->last_ack;

    const ChainState state = load_or_throw(dir);
    const StateView loaded = view_of(state);
    // Nothing acknowledged is lost; at most the rebuild under way when the kill came landed.
    std::optional<std::uint64_t> branch;
    for (std::uint64_t candidate : {acked, acked + 1}) {
      if (loaded == rebuilt_onto(candidate)) branch = candidate;
    }
    ASSERT_TRUE(branch.has_value())
        << "the store does not load as the rebuild onto branch " << acked << " or " << acked + 1;
    if (*branch == acked + 1) ++in_flight_landed;

    // The stored blocks are exactly that branch's.
    auto keys = state.storage->scan_keys(kBlocksTree);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), kRebuildTip + 1);
    for (std::uint64_t h = 0; h <= kRebuildTip; ++h)
      ASSERT_EQ(state.get_block(h), chain_block(h, *branch)) << h;
    landed = branch;
  }
  std::printf("%d rounds, branches up to %llu, %d unacknowledged rebuilds found landed\n", kRounds,
              static_cast<unsigned long long>(*landed), in_flight_landed);
}

// The persisted parts of a state that installed snapshot n, without storage.
ChainState installed(std::uint64_t n) {
  ChainState state;
  if (!install_snapshot(state, numbered_snapshot(n)))
    throw std::runtime_error("an install without storage failed");
  return state;
}

TEST(SnapshotCrashTest, EveryReopenLoadsOneWholeInstalledSnapshotWithItsAnchor) {
  TempDir dir;
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Killer killer(seed);

  std::optional<std::uint64_t> landed;
  int in_flight_landed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t first = landed ? *landed + 1 : 0;
    auto killed =
        run_and_kill(ORVANE_REBUILD_WRITER_PATH, {dir.db_path(), "snapshot", std::to_string(first)},
                     killer.next_delay());
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->first_ack, first);
    const std::uint64_t acked = killed->last_ack;

    const ChainState state = load_or_throw(dir);
    // The height tells which snapshot the store holds: a later tip block stored without its state
    // would raise it above the persisted height.
    ASSERT_GE(state.height, numbered_snapshot_height(acked));
    ASSERT_LE(state.height, numbered_snapshot_height(acked + 1));
    const std::uint64_t n = state.height - numbered_snapshot_height(0);
    if (n == acked + 1) ++in_flight_landed;

    const ChainState expected = installed(n);
    const SnapshotChainState snapshot = numbered_snapshot(n);
    EXPECT_EQ(state.state_root, expected.state_root);
    EXPECT_EQ(state.contracts, expected.contracts);
    EXPECT_EQ(state.contract_storage, expected.contract_storage);
    EXPECT_EQ(state.pending_step_unlocks, expected.pending_step_unlocks);
    EXPECT_EQ(state.activity_ledger, expected.activity_ledger);
    EXPECT_EQ(state.activity_action_counts, expected.activity_action_counts);
    EXPECT_EQ(state.activity_report_credited, expected.activity_report_credited);
    EXPECT_EQ(state.step_device_day, expected.step_device_day);
    EXPECT_EQ(state.applied_step_keys, expected.applied_step_keys);
    EXPECT_EQ(state.invite_devices, expected.invite_devices);
    EXPECT_EQ(state.applied_invite_devices, expected.applied_invite_devices);
    EXPECT_EQ(state.seen_txs, expected.seen_txs);
    EXPECT_TRUE(state.utxos.empty()) << "a snapshot-bootstrapped store is not replayed";
    EXPECT_EQ(state.get_block(state.height), snapshot.tip_block);
    EXPECT_EQ(state.max_stored_block_height(), state.height);
    // The anchor written beside the state is the same snapshot's.
    const core::Hash tip_hash = snapshot.tip_block->header.hash();
    EXPECT_EQ(state.storage->tree_get(kSnapshotTree, text_bytes(kAnchorTipKey)).value(),
              core::Bytes(tip_hash.bytes.begin(), tip_hash.bytes.end()));
    EXPECT_EQ(state.storage->tree_get(kSnapshotTree, text_bytes(kAnchorUtxosKey)).value(),
              core::encode_utxo_list(snapshot.outputs));
    if (::testing::Test::HasFailure()) return;
    landed = n;
  }
  std::printf("%d rounds, snapshots up to %llu, %d unacknowledged installs found landed\n", kRounds,
              static_cast<unsigned long long>(*landed), in_flight_landed);
}

}  // namespace
}  // namespace orvane::storage::testing
