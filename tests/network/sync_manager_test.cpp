/*
 * Drives the block-download state machine one call at a time by setting its public fields and
 * reading back the next request. Received blocks move the cursor and decide completion, while the
 * start of a request follows the applied height, which the tests raise by hand. Other cases pin
 * the request size, the running average of block sizes behind it and the best height learned from
 * peers.
 */
#include "network/sync_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/network_handle.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using testing::LogCapture;
using State = SyncManager::State;

core::Block at_height(std::uint64_t h) {
  core::Block b;
  b.header.height = h;
  return b;
}

// Flattens the optional request into a pair of start and count, so a whole answer compares with
// Range or nullopt in one EXPECT_EQ.
std::optional<std::pair<std::uint64_t, std::uint64_t>> request(const SyncManager& s) {
  auto r = s.next_request();
  if (!r) return std::nullopt;
  return std::pair{r->start_height, r->count};
}

using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

TEST(SyncManagerTest, DownloadScenario) {
  LogCapture log;
  SyncManager s(0);
  EXPECT_EQ(request(s), std::nullopt);  // idle
  s.start_sync(250);
  EXPECT_EQ(s.state, State::Started);
  EXPECT_TRUE(log.contains("Started sync: local=0, target=250"));
  EXPECT_EQ(request(s), Range({1, 100}));

  // Only two of the hundred heights asked for arrive, yet the cursor goes to 100: a gap below the
  // received blocks does not hold it back.
  const std::vector<core::Block> first = {at_height(99), at_height(100)};
  ASSERT_TRUE(s.on_blocks_received(first));
  EXPECT_EQ(s.state, State::Downloading);
  EXPECT_EQ(s.cursor, 100u);
  EXPECT_EQ(request(s), Range({1, 100}));  // applied height not raised yet: max(100 - 100, 0)
  s.applied_height = 100;
  EXPECT_EQ(request(s), Range({101, 100}));

  ASSERT_TRUE(s.on_blocks_received(std::vector<core::Block>{at_height(200)}));
  s.applied_height = 200;
  EXPECT_EQ(s.cursor, 200u);
  // Only 250 - 200 = 50 heights are left, so the count falls below the batch of 100.
  EXPECT_EQ(request(s), Range({201, 50}));

  s.raise_high_water(260);
  EXPECT_EQ(s.target, 260u);
  ASSERT_TRUE(s.on_blocks_received(std::vector<core::Block>{at_height(260)}));
  EXPECT_TRUE(s.is_complete());
  // The total counts blocks handed in, not heights covered: 2 + 1 + 1 = 4.
  EXPECT_TRUE(log.contains("Block sync complete: 4 blocks downloaded"));
  EXPECT_EQ(request(s), std::nullopt);
  // Outside a download nothing is buffered and nothing moves.
  EXPECT_FALSE(s.on_blocks_received(std::vector<core::Block>{at_height(300)}));
  EXPECT_FALSE(s.on_blocks_received({}));
  s.raise_high_water(400);
  EXPECT_EQ(s.target, 260u);
  EXPECT_EQ(s.downloaded_blocks, 4u);
  s.reset();
  EXPECT_EQ(s.state, State::Idle);
  EXPECT_EQ(s.downloaded_blocks, 0u);
}

TEST(SyncManagerTest, StartNeedsAHigherTarget) {
  SyncManager s(50);
  s.start_sync(50);
  EXPECT_EQ(s.state, State::Idle);
  s.start_sync(60);
  EXPECT_EQ(s.cursor, 50u);
  EXPECT_EQ(s.best_height, 60u);
  EXPECT_EQ(request(s), Range({51, 10}));
}

TEST(SyncManagerTest, RequestCountFollowsBatchAndAverageBlockSize) {
  struct Case {
    double average;
    std::uint64_t batch;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {65536.0, 100, 100},  {629145.6, 100, 100}, {629146.0, 100, 50},  {1000000.0, 100, 50},
      {1258291.2, 100, 50}, {1258292.0, 100, 20}, {3145728.0, 100, 20}, {3145729.0, 100, 10},
      {6291456.0, 100, 10}, {6291457.0, 100, 1},  {10000000.0, 100, 1}, {0.0, 100, 100},
      {-5.0, 100, 100},     {65536.0, 99, 50},    {65536.0, 20, 20},    {65536.0, 10, 10},
      {65536.0, 9, 1},      {65536.0, 7, 1},
  };
  // Counts step through 100, 50, 20, 10 and 1. The largest step is taken that fits the batch and
  // whose product with the average stays within 62,914,560 bytes: 629145.6 x 100 just fits, 629146
  // x 100 does not and gives 50. A batch of 99 drops to 50, and 9 to 1. The target of 1000 leaves
  // more missing than the batches here, so it does not limit the count.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.average << " bytes, batch " << c.batch);
    SyncManager s(0);
    s.batch_size = c.batch;
    s.avg_block_size = c.average;
    s.start_sync(1000);
    ASSERT_TRUE(s.next_request().has_value());
    EXPECT_EQ(s.next_request()->count, c.count);
  }
}

TEST(SyncManagerTest, AverageBlockSizeIsFedFromTheFirst64Blocks) {
  const core::Block block = at_height(1);
  const double size = static_cast<double>(block.to_bytes().size());
  SyncManager s(0);
  s.on_blocks_received(std::vector<core::Block>{block});  // idle: averaged, not buffered
  EXPECT_DOUBLE_EQ(s.avg_block_size, 0.1 * size + 0.9 * 65536.0);
  EXPECT_EQ(s.downloaded_blocks, 0u);

  SyncManager many(0);
  many.avg_block_size = 0.0;  // the first sample replaces a non-positive average
  many.on_blocks_received(std::vector<core::Block>(100, block));
  EXPECT_DOUBLE_EQ(many.avg_block_size, size);

  SyncManager capped(0);
  std::vector<core::Block> blocks(64, block);
  core::Block huge = at_height(2);
  huge.header.vrf_proof.proof = core::Bytes(1 << 20, 0);
  blocks.push_back(huge);  // the 65th block does not count
  capped.on_blocks_received(blocks);
  // Each sample weighs 0.1 against 0.9 for the running value. After 64 rounds the start value
  // still contributes about 77 bytes (65536 x 0.9^64), so it cannot be left out.
  double expected = 65536.0;
  for (int i = 0; i < 64; ++i) expected = 0.1 * size + 0.9 * expected;
  EXPECT_DOUBLE_EQ(capped.avg_block_size, expected);
}

TEST(SyncManagerTest, PeerHeightsSetTheBestHeight) {
  SyncManager s(10);
  s.set_peer_height("a", 30);
  s.set_peer_height("b", 20);
  EXPECT_EQ(s.best_height, 30u);
  s.set_peer_height("a", 5);  // replaced, but best never falls here
  EXPECT_EQ(s.best_height, 30u);
  s.set_peer_height("a", 40);
  s.remove_peer("a");
  // Removing a peer recomputes the maximum from those left; with none left it falls back to the
  // local height 10.
  EXPECT_EQ(s.best_height, 20u);
  s.remove_peer("b");
  EXPECT_EQ(s.best_height, 10u);
  s.remove_peer("nobody");
  EXPECT_EQ(s.best_height, 10u);
}

TEST(SyncManagerTest, HandleBatchSize) {
  NetworkHandle handle(0);
  handle.set_sync_batch_size(500);
  EXPECT_EQ(handle.sync.batch_size, 100u);
  handle.set_sync_batch_size(0);
  EXPECT_EQ(handle.sync.batch_size, 100u);
  handle.set_sync_batch_size(7);
  handle.sync.start_sync(50);
  // A batch of 7 is below the step of 10, so one block is asked for although 50 are missing.
  EXPECT_EQ(request(handle.sync), Range({1, 1}));
}

}  // namespace
}  // namespace orvane::network
