/*
 * Checks two things: the conversion between a block height and its eight-byte store key, and range
 * reads that walk stored blocks upwards from a start height. The range tests share a fixture that
 * gives each test its own temporary store, filled either with encoded sample blocks or with raw
 * bytes under a height key. They then read back through get_blocks_range and compare the heights
 * found in the decoded headers. Between them they cover what ends a range: the count, a gap, the
 * largest height, an undecodable value and the byte budget.
 */
#include "storage/block_reads.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

using core::Bytes;
using testing::LogCapture;
using testing::LogLine;

constexpr std::uint64_t kMaxHeight = std::numeric_limits<std::uint64_t>::max();

TEST(HeightKeyTest, LittleEndianEightBytes) {
  struct Case {
    std::uint64_t height;
    Bytes key;
  };
  // The lowest byte comes first, so 256 has its 1 in the second byte; the 0x0807060504030201 row
  // puts a different value in each position, so any swapped pair would show.
  const std::vector<Case> cases = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {256, {0, 1, 0, 0, 0, 0, 0, 0}},
      {0x0807060504030201, {1, 2, 3, 4, 5, 6, 7, 8}},
      {kMaxHeight, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(height_key(c.height), c.key) << c.height;
    EXPECT_EQ(height_of_key(c.key), c.height);
  }
  // Only a key of exactly eight bytes yields a height; shorter, longer and empty ones give no
  // value.
  EXPECT_FALSE(height_of_key(Bytes(7, 0)).has_value());
  EXPECT_FALSE(height_of_key(Bytes(9, 0)).has_value());
  EXPECT_FALSE(height_of_key(Bytes{}).has_value());
}

class BlockRangeTest : public ::testing::Test {
 protected:
  void SetUp() override { state_.storage = testing::open_or_die(dir_.config()); }

  void store(std::uint64_t height) { ASSERT_TRUE(state_.put_block(testing::sample_block(height))); }
  // Skips block encoding, so the value may be undecodable or padded; nothing here compares the
  // key's height with the one inside the value.
  void store_raw(std::uint64_t height, const Bytes& value) {
    ASSERT_TRUE(state_.storage->tree_insert(kBlocksTree, height_key(height), value));
  }
  std::vector<std::uint64_t> heights(std::uint64_t start, std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (const auto& block : get_blocks_range(state_, start, count))
      out.push_back(block.header.height);
    return out;
  }

  // Declared before state_ because members are destroyed in reverse order: the state lets go of
  // its storage before the directory object goes.
  testing::TempDir dir_;
  ChainState state_;
};

TEST_F(BlockRangeTest, ConsecutiveHeightsUpToCountOrTheFirstGap) {
  // Heights 3 and 6 to 255 are left out. In byte order the key of 256 (0, 1, ...) sorts between
  // those of 0 and 1, so a walk in raw key order would return 256 too early.
  for (std::uint64_t h : {0u, 1u, 2u, 4u, 5u, 256u}) store(h);
  struct Case {
    std::uint64_t start, count;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {0, 0, {}},  {0, 1, {0}},     {0, 2, {0, 1}}, {0, 10, {0, 1, 2}}, {1, 10, {1, 2}},
      {3, 10, {}}, {4, 10, {4, 5}}, {4, 1, {4}},    {256, 5, {256}},    {6, 3, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heights(c.start, c.count), c.expected) << c.start << " +" << c.count;
  }
  auto blocks = get_blocks_range(state_, 0, 3);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], testing::sample_block(1));
}

TEST_F(BlockRangeTest, WithoutStorageTheListIsEmpty) {
  ChainState bare;
  EXPECT_TRUE(get_blocks_range(bare, 0, 10).empty());
}

TEST_F(BlockRangeTest, NeverPassesTheLargestHeight) {
  // Block 0 is there to expose wrap-around: a walk that stepped past the largest height would land
  // on it and return an extra entry.
  store(0);
  store(kMaxHeight - 1);
  store(kMaxHeight);
  // Here start + count wraps to 8 in 64 bits, so an end computed that way would lie below the
  // start.
  EXPECT_EQ(heights(kMaxHeight - 1, 10), (std::vector<std::uint64_t>{kMaxHeight - 1, kMaxHeight}));
  EXPECT_EQ(heights(kMaxHeight, kMaxHeight), std::vector<std::uint64_t>{kMaxHeight});
}

// Block 3 is intact yet not returned, since a bad value ends the list instead of being skipped.
TEST_F(BlockRangeTest, UndecodableBlockEndsTheListWithAWarning) {
  store(0);
  store(1);
  store_raw(2, Bytes{0xDE, 0xAD, 0xBE});
  store(3);
  LogCapture log;
  EXPECT_EQ(heights(0, 10), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(log.lines(),
            std::vector<LogLine>{testing::warning(
                kStateLogTarget,
                "[COMPAT] get_blocks_range: block at height 2 FAILED to decode under BOTH M3 and "
                "M2 schemas (raw len 3). M2->M3 format incompatibility.")});
  // Runs after the log comparison, so nothing this read may log can enter it.
  EXPECT_FALSE(state_.get_block(2).has_value());
}

// A stored value of exactly `size` bytes that reads as the block of that height: bytes after a
// block's last field are ignored.
Bytes padded_block(std::uint64_t height, std::size_t size) {
  // The size must be at least the encoded length, or resize would cut into the block itself.
  Bytes value = testing::sample_block(height).to_bytes();
  value.resize(size, 0x00);
  return value;
}

TEST_F(BlockRangeTest, ByteBudgetStopsBeforeTheBlockThatCrossesIt) {
  // A node reads at most 64 MiB of stored blocks per range; the edges are shown with a small
  // budget so that the test need not write and read that much.
  EXPECT_EQ(kBlockRangeByteBudget, 64u * 1024 * 1024);
  // The 50 extra bytes also show that the budget counts stored bytes: block 10 is refused at size
  // - 1.
  const std::size_t size = testing::sample_block(11).to_bytes().size() + 50;
  store_raw(10, padded_block(10, size));
  store_raw(11, padded_block(11, size));
  store(12);
  auto range = [&](std::uint64_t start, std::uint64_t budget) {
    std::vector<std::uint64_t> got;
    for (const auto& b : get_blocks_range(state_, start, 5, budget)) got.push_back(b.header.height);
    return got;
  };
  LogCapture log;
  // Two blocks that take the budget exactly are both returned; the next one crosses it.
  EXPECT_EQ(range(10, 2 * size), (std::vector<std::uint64_t>{10, 11}));
  // Block 12 is unpadded and fits in what block 11 leaves; height 13 is absent, so this read ends
  // at a gap and adds no warning to the two expected below.
  EXPECT_EQ(range(11, 2 * size), (std::vector<std::uint64_t>{11, 12}));
  // A first block above the budget gives nothing at all.
  EXPECT_EQ(range(10, size - 1), std::vector<std::uint64_t>{});
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{
                testing::warning(kStateLogTarget,
                                 fmt::format("get_blocks_range: byte budget ({}) exceeded at "
                                             "height 12; returning 2 block(s)",
                                             2 * size)),
                testing::warning(kStateLogTarget,
                                 fmt::format("get_blocks_range: byte budget ({}) exceeded at "
                                             "height 10; returning 0 block(s)",
                                             size - 1))}));
}

}  // namespace
}  // namespace orvane::storage
