// Kills a process that is persisting chain states, at random moments and many times over, and
// checks after every reopening that the store holds exactly one of the states it was given,
// whole, and none older than the last one acknowledged.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kill_states.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

constexpr int kRounds = 10;

std::optional<std::uint64_t> stored_height(const Storage& storage) {
  auto value = storage.tree_get(kChainStateTree, testing::text_bytes(kHeightKey));
  if (!value || !value->has_value()) return std::nullopt;
  return height_of_key(**value);
}

TEST(CrashTest, EveryReopenFindsExactlyOnePersistedStateWhole) {
  testing::TempDir dir;
  const std::string db_path = dir.db_path();
  {
    ChainState state;
    state.storage = testing::open_or_die(dir.config());
    testing::fill_numbered_state(state, 0);
    ASSERT_TRUE(persist_chain_state(state));
  }

  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 30'000);

  std::uint64_t stored = 0;
  int in_flight_landed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Once the first state is acknowledged the writer is in its loop; kill it somewhere in it.
    auto killed =
        testing::run_and_kill(ORVANE_KILL_WRITER_PATH, {db_path, std::to_string(stored + 1)},
                              std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(killed) << killed.error();
    const std::uint64_t acked = killed->last_ack;
    EXPECT_EQ(killed->first_ack, stored + 1);

    Storage storage = testing::open_or_die(dir.config());
    auto height = stored_height(storage);
    ASSERT_TRUE(height.has_value());
    // Nothing acknowledged is lost; at most the one persist under way when the kill came landed.
    ASSERT_GE(*height, acked);
    ASSERT_LE(*height, acked + 1);
    if (*height == acked + 1) ++in_flight_landed;
    auto trees = testing::stored_trees(storage);
    ASSERT_TRUE(trees.has_value());
    ASSERT_TRUE(*trees == testing::expected_trees(*height))
        << "the store does not hold state " << *height << " whole";
    stored = *height;
  }
  std::printf("%d rounds, states up to %llu, %d unacknowledged persists found landed\n", kRounds,
              static_cast<unsigned long long>(stored), in_flight_landed);
}

}  // namespace
}  // namespace orvane::storage
