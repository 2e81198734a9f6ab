// Kills a process that commits blocks, at random moments and many times over, and checks after
// every reopening that the loaded state is the state after one whole block, no older than the
// last block acknowledged, and that the store holds exactly the committed blocks. Blocks whose
// commits are gathered into runs with one synced write each land whole: a kill takes back the
// tail of the run under way, never part of a block (a read of the store inside a run writes the
// blocks gathered so far, unsynced, so a prefix of the run may stand).

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "chain_builder.h"
#include "storage/block_reads.h"
#include "storage/startup_load.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

constexpr int kRounds = 8;

class BlockCrashTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BlockCrashTest, EveryReopenLoadsTheStateOfAWholeCommittedBlock) {
  const std::uint64_t run = GetParam();
  testing::TempDir dir;
  const std::string db_path = dir.db_path();
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 40'000);

  // The same chain applied in memory, as far as the store has got.
  ChainState reference;
  std::optional<std::uint64_t> reference_height;
  std::optional<std::uint64_t> stored;
  int in_flight_landed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto killed = testing::run_and_kill(ORVANE_BLOCK_WRITER_PATH, {db_path, std::to_string(run)},
                                        std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->first_ack, stored ? *stored + 1 : 0);
    const std::uint64_t acked = killed->last_ack;

    auto loaded = load_chain_state(testing::open_or_die(dir.config()));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const ChainState& state = *loaded;
    const std::uint64_t height = state.height;
    // Nothing acknowledged is lost; at most the commit (or a prefix of the run) under way when
    // the kill came landed, each of its blocks whole (the state and the stored blocks below).
    ASSERT_GE(height, acked);
    ASSERT_LE(height, acked + run);
    if (height > acked) ++in_flight_landed;

    while (!reference_height || *reference_height < height) {
      const std::uint64_t next = reference_height ? *reference_height + 1 : 0;
      ASSERT_TRUE(reference.apply_block(testing::chain_block(next)));
      reference_height = next;
    }
    ASSERT_TRUE(testing::view_of(state) == testing::view_of(reference))
        << "the loaded state is not the state after block " << height;

    // The stored blocks are exactly blocks 0 .. height, as committed: none refused, none lost.
    auto keys = state.storage->scan_keys(kBlocksTree);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), height + 1);
    for (std::uint64_t h = 0; h <= height; ++h) {
      auto bytes = state.storage->tree_get(kBlocksTree, height_key(h));
      ASSERT_TRUE(bytes && bytes->has_value()) << h;
      ASSERT_EQ(**bytes, testing::chain_block(h).to_bytes()) << h;
    }
    stored = height;
  }
  std::printf(
      "%d rounds, runs of %llu, blocks up to %llu, %d unacknowledged commits found landed\n",
      kRounds, static_cast<unsigned long long>(run), static_cast<unsigned long long>(*stored),
      in_flight_landed);
}

INSTANTIATE_TEST_SUITE_P(OneByOneAndGathered, BlockCrashTest, ::testing::Values(1, 5),
                         [](const auto& info) {
                           return info.param == 1 ? "Synced" : "GatheredRuns";
                         });

}  // namespace
}  // namespace orvane::storage
