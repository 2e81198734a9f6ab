/*
 * Checks the in-memory chain state: its starting values, the order and replacement of its outputs,
 * the copies it keeps for the anchor, and the blocks it passes to an optional store. Block reads
 * come in two forms, one that reports a failing store and one that answers absent or 0, and both
 * are held against the same store. Cases with a store open it in a temporary directory and move it
 * into the state before the first block is put. The last case covers OutputChanges, the record of
 * output changes that a reader follows by epoch.
 */
#include "storage/chain_state.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain_fixtures.h"
#include "storage/block_reads.h"
#include "storage_fixtures.h"

namespace orvane::storage {
namespace {

using core::Bytes;
using core::UtxoEntry;
using testing::filled_hash;

UtxoEntry entry(std::uint8_t tx, std::uint32_t index, std::uint64_t amount, bool spent) {
  UtxoEntry e;
  e.tx_hash = filled_hash(tx);
  e.output_index = index;
  e.amount = core::Amount{amount};
  e.recipient = testing::account(tx);
  e.spent = spent;
  return e;
}

// An anchor baseline that was not saved shows by its optionals having no value, and an unknown
// account reads as a step unlock of 0 instead of failing.
TEST(ChainStateTest, NewStateIsEmpty) {
  ChainState state;
  EXPECT_EQ(state.height, 0u);
  EXPECT_TRUE(state.state_root.is_zero());
  EXPECT_TRUE(state.current_contract_tx.is_zero());
  EXPECT_EQ(state.contract_output_counter, 0u);
  EXPECT_TRUE(state.unspent_utxos().empty());
  EXPECT_EQ(state.pending_step_unlock_of(testing::account(1)), 0u);
  EXPECT_FALSE(state.contracts_dirty);
  EXPECT_FALSE(state.storage.has_value());
  EXPECT_FALSE(state.zelvance_accumulator.has_value());
  EXPECT_FALSE(state.activity_contract.has_value());
  EXPECT_FALSE(state.anchor_baseline.seen_txs.has_value());
  EXPECT_FALSE(state.anchor_baseline.pending_step_unlocks.has_value());
  EXPECT_TRUE(state.activity_ledger.entries().empty());
}

// Bytes that are not named stay zero, so hash_with({}) is the smallest hash and the examples below
// differ from it in known places.
core::Hash hash_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  core::Hash hash;
  for (const auto& [at, value] : bytes) hash.bytes[at] = value;
  return hash;
}

// Outputs are listed, exported and walked in this order on every node: the hash's bytes as
// unsigned bytes from the first, then the index.
TEST(ChainStateTest, OutputsAreOrderedByTheHashsBytesThenTheIndex) {
  core::Hash all_ff;
  all_ff.bytes.fill(0xFF);
  // A set byte weighs more the nearer it is to the front: byte 31, then 24, 8 and 7. Bytes 31 and
  // 24 share an 8-byte word, so a comparison that loads words without putting the first byte on
  // top would swap them. Signed bytes would put 0x80 before 0x7F.
  const std::vector<OutPoint> ascending = {
      {hash_with({}), 0},
      {hash_with({}), 1},
      {hash_with({}), 0xFFFF'FFFF},
      {hash_with({{31, 0x01}}), 0},
      {hash_with({{24, 0x01}}), 0},
      {hash_with({{8, 0x01}}), 0},
      {hash_with({{7, 0x01}}), 0},
      {hash_with({{0, 0x7F}, {31, 0xFF}}), 0xFFFF'FFFF},
      {hash_with({{0, 0x80}}), 0},
      {hash_with({{0, 0x80}, {1, 0x01}}), 0},
      {all_ff, 0},
      {all_ff, 0xFFFF'FFFF},
  };
  const OutPointLess less;
  // Each entry is also compared with itself: there i < j is false, as the strict ordering of a map
  // requires.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(less(ascending[i], ascending[j]), i < j) << i << " against " << j;
    }
  }
  std::vector<OutPoint> shuffled = ascending;
  std::mt19937 random(57);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  UtxoMap map;
  for (const OutPoint& key : shuffled) map[key];
  std::vector<OutPoint> walked;
  for (const auto& [key, value] : map) walked.push_back(key);
  EXPECT_EQ(walked, ascending);

  // Keys that share a prefix of any length order as the pair's own comparison orders them.
  for (int round = 0; round < 2'000; ++round) {
    OutPoint a{hash_with({}), static_cast<std::uint32_t>(random() % 3)};
    for (auto& byte : a.first.bytes) byte = static_cast<std::uint8_t>(random());
    OutPoint b = a;
    // shared runs from 0 to 32. At 32 the hashes are equal and the index alone decides; with just
    // three index values, fully equal keys can turn up too, and both comparisons must then be
    // false.
    const std::size_t shared = random() % 33;
    for (std::size_t at = shared; at < 32; ++at)
      b.first.bytes[at] = static_cast<std::uint8_t>(random());
    b.second = static_cast<std::uint32_t>(random() % 3);
    EXPECT_EQ(less(a, b), a < b);
    EXPECT_EQ(less(b, a), b < a);
  }
}

// The new list takes the place of the whole map, so the output under hash 9 goes. For the repeated
// key (1, 0) the amount 11 wins over 10 because it comes later in the list, and the spent (2, 3)
// is not stored at all: two of the four entries remain.
TEST(ChainStateTest, ReplaceUtxosKeepsTheLaterDuplicateAndDropsSpentAndOld) {
  ChainState state;
  state.utxos[{filled_hash(9), 0}] = entry(9, 0, 1, false);
  state.replace_utxos({entry(1, 0, 10, false), entry(2, 3, 20, true), entry(1, 0, 11, false),
                       entry(1, 1, 12, false)});
  ASSERT_EQ(state.utxos.size(), 2u);
  EXPECT_EQ(state.utxos.at({filled_hash(1), 0}).amount.value, 11u);
  EXPECT_EQ(state.utxos.at({filled_hash(1), 1}).amount.value, 12u);
  EXPECT_FALSE(state.utxos.contains({filled_hash(2), 3}));
  EXPECT_FALSE(state.utxos.contains({filled_hash(9), 0}));
}

TEST(ChainStateTest, UnspentUtxosSkipSpentEntries) {
  ChainState state;
  state.utxos[{filled_hash(1), 0}] = entry(1, 0, 5, true);
  EXPECT_TRUE(state.unspent_utxos().empty());
  state.utxos[{filled_hash(1), 2}] = entry(1, 2, 6, false);
  state.utxos[{filled_hash(0), 7}] = entry(0, 7, 7, false);
  auto unspent = state.unspent_utxos();
  ASSERT_EQ(unspent.size(), 2u);
  EXPECT_EQ(unspent[0], entry(0, 7, 7, false));  // output order: transaction hash first
  EXPECT_EQ(unspent[1], entry(1, 2, 6, false));
  EXPECT_EQ(unspent_utxos_of_map(state.utxos), unspent);
}

// Saving also fills the optionals of parts that were not set here: activity_ledger and
// applied_invite_devices hold values although nothing was put in them. A missing value therefore
// means that no anchor was saved, not that there was nothing to save.
TEST(ChainStateTest, PendingStepUnlockAndAnchorCopies) {
  ChainState state;
  state.set_pending_step_unlocks({{testing::account(4), 900}});
  state.set_seen_txs({filled_hash(3)});
  state.set_invite_devices({"device-a"});
  state.set_step_device_day({{"device-a", 19}});
  EXPECT_EQ(state.pending_step_unlock_of(testing::account(4)), 900u);
  EXPECT_EQ(state.pending_step_unlock_of(testing::account(5)), 0u);

  state.save_anchor_activity_state();
  state.seen_txs.insert(filled_hash(8));
  state.pending_step_unlocks.clear();
  // The copies are copies: later changes of the live maps do not reach them.
  EXPECT_EQ(state.anchor_baseline.seen_txs, core::HashSet{filled_hash(3)});
  EXPECT_EQ(state.anchor_baseline.pending_step_unlocks,
            (core::AddressAmountMap{{testing::account(4), 900}}));
  EXPECT_EQ(state.anchor_baseline.invite_devices, core::InviteDevices{"device-a"});
  EXPECT_EQ(state.anchor_baseline.step_device_day, (StepDeviceDay{{"device-a", 19}}));
  EXPECT_TRUE(state.anchor_baseline.activity_ledger.has_value());
  EXPECT_TRUE(state.anchor_baseline.applied_invite_devices.has_value());
}

// Without a store, putting a block reports success and drops it. The reads treat this as absence
// and not as failure: read_block holds an empty optional, and the highest height is 0.
TEST(ChainStateTest, PutBlockWithoutStorageStoresNothing) {
  ChainState state;
  EXPECT_TRUE(state.put_block(testing::sample_block(3)));
  EXPECT_FALSE(state.get_block(3).has_value());
  EXPECT_EQ(state.max_stored_block_height(), 0u);
  auto read = state.read_block(3);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(state.read_max_stored_block_height(), 0u);
}

TEST(ChainStateTest, PutBlockWritesTheEncodingUnderTheHeaderHeight) {
  testing::TempDir dir;
  ChainState state;
  state.storage = testing::open_or_die(dir.config());
  const core::Block block = testing::sample_block(0x0102, 2);
  ASSERT_TRUE(state.put_block(block));
  // The key is the height as eight bytes, lowest first: 0x0102 becomes 02 01 and six zeros. The
  // swapped height 0x0201 must therefore find nothing.
  const Bytes key = {0x02, 0x01, 0, 0, 0, 0, 0, 0};
  auto stored = state.storage->tree_get(kBlocksTree, key);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, block.to_bytes());
  EXPECT_EQ(state.get_block(0x0102), block);
  EXPECT_FALSE(state.get_block(0x0201).has_value());
}

// Keys sort by their bytes with the lowest byte of the height in front, so 256 (00 01 ...) comes
// before 1 (01 00 ...). The maximum has to be taken over the decoded heights; the last key in the
// scan would give 2.
TEST(ChainStateTest, MaxStoredHeightIsTheLargestEightByteKey) {
  testing::TempDir dir;
  ChainState state;
  state.storage = testing::open_or_die(dir.config());
  EXPECT_EQ(state.max_stored_block_height(), 0u);
  // Scan order is 256, 1, 2; the last key scanned is not the highest block.
  for (std::uint64_t h : {1u, 256u, 2u}) ASSERT_TRUE(state.put_block(testing::sample_block(h)));
  // Keys of other lengths are ignored, however large they read.
  ASSERT_TRUE(state.storage->tree_insert(kBlocksTree, Bytes(9, 0xFF), Bytes{1}));
  ASSERT_TRUE(state.storage->tree_insert(kBlocksTree, Bytes(7, 0xFF), Bytes{1}));
  EXPECT_EQ(state.max_stored_block_height(), 256u);
}

// Sync and RPC must tell a missing block from a broken store: the reporting reads fail where
// the lossy ones answer "absent" or 0, and an absent key is still no failure.
TEST(ChainStateTest, ADamagedStoreFailsTheReportingReadsWhileTheLossyOnesReadAbsent) {
  testing::TempDir dir;
  testing::FaultyEnv faulty;
  const core::Block first = testing::sample_block(1);
  {
    // This state owns the open store and has to be gone before the same directory is opened again,
    // which is why the first half has its own block.
    ChainState state;
    auto storage = open_storage_in_env(dir.config(), faulty.env.get());
    ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
    state.storage = std::move(*storage);
    ASSERT_TRUE(state.put_block(first));
    ASSERT_TRUE(state.put_block(testing::sample_block(5)));
    // Three bytes under a valid key: read_block(3) reports an error with height and size, and
    // get_block(3) turns it into absent. The height scan goes by keys, so the damaged value does
    // not hinder it and 5 is still found.
    ASSERT_TRUE(state.storage->tree_insert(kBlocksTree, height_key(3), Bytes{0xDE, 0xAD, 0xBE}));

    auto read = state.read_block(1);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, first);
    auto missing = state.read_block(2);
    ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
    EXPECT_FALSE(missing->has_value());
    auto garbled = state.read_block(3);
    ASSERT_FALSE(garbled.has_value());
    EXPECT_EQ(garbled.error(),
              core::CoreError::serialization_error(
                  "stored block at height 3 decodes under neither layout (3 bytes)"));
    EXPECT_FALSE(state.get_block(3).has_value());
    EXPECT_EQ(state.read_max_stored_block_height(), 5u);
  }
  // Reopened, the logged writes sit in a table file that the reads below must touch.
  ChainState state;
  auto storage = open_storage_in_env(dir.config(), faulty.env.get());
  ASSERT_TRUE(storage.has_value()) << storage.error().to_string();
  state.storage = std::move(*storage);

  // Reads fail only from here on, so the open itself succeeds and the errors come from the block
  // reads.
  faulty.fs->fail_reads = true;
  auto failed = state.read_block(1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), core::ErrorKind::StorageError);
  EXPECT_TRUE(failed.error().message().starts_with("Get error: IO error: "))
      << failed.error().message();
  EXPECT_FALSE(state.get_block(1).has_value());
  auto highest = state.read_max_stored_block_height();
  ASSERT_FALSE(highest.has_value());
  EXPECT_EQ(highest.error().kind(), core::ErrorKind::StorageError);
  EXPECT_TRUE(highest.error().message().starts_with("Iterator error: "))
      << highest.error().message();
  EXPECT_EQ(state.max_stored_block_height(), 0u);

  // Nothing was lost: once the file reads again, so do the block and the height.
  faulty.fs->fail_reads = false;
  auto reread = state.read_block(1);
  ASSERT_TRUE(reread.has_value()) << reread.error().to_string();
  EXPECT_EQ(*reread, first);
  EXPECT_EQ(state.read_max_stored_block_height(), 5u);
}

TEST(ChainStateTest, AClonesOutputChangesContinueTheOriginalsWhenItTakesItsPlace) {
  // A reader of the original sees, under its epoch, the original's changes it has not taken and
  // then the copy's, oldest first; the original becomes another state. Past the bound, or when
  // either side changed whole, the reader is told to rebuild instead.
  const OutputChanges::Key first{filled_hash(1), 0};
  const OutputChanges::Key second{filled_hash(2), 0};
  const UtxoEntry before = entry(2, 0, 5, false);
  // 0 leaves both sides with single changes, 1 marks the original as changed whole before it is
  // copied, 2 marks the copy. A whole mark on either side survives the joining and empties the
  // list of single changes.
  for (const int whole_side : {0, 1, 2}) {
    SCOPED_TRACE("whole on side " + std::to_string(whole_side));
    OutputChanges original;
    original.note(first, nullptr);
    if (whole_side == 1) original.note_whole();
    const std::uint64_t epoch = original.epoch();
    OutputChanges copy(original);
    EXPECT_NE(copy.epoch(), epoch);
    copy.note(second, &before);
    if (whole_side == 2) copy.note_whole();

    // The copy takes over the original's epoch and puts the original's changes ahead of its own;
    // the original gets another epoch and an empty list. Exactly two changes come out, so the
    // first one is not counted twice through the copying.
    copy.continue_from(original);
    EXPECT_EQ(copy.epoch(), epoch);
    EXPECT_NE(original.epoch(), epoch);
    EXPECT_TRUE(original.take().changes.empty());
    const OutputChanges::Taken taken = copy.take();
    EXPECT_EQ(taken.whole, whole_side != 0);
    if (whole_side != 0) {
      EXPECT_TRUE(taken.changes.empty());
      continue;
    }
    ASSERT_EQ(taken.changes.size(), 2u);
    EXPECT_EQ(taken.changes[0].key, first);
    EXPECT_FALSE(taken.changes[0].before.has_value());
    EXPECT_EQ(taken.changes[1].key, second);
    ASSERT_TRUE(taken.changes[1].before.has_value());
    EXPECT_EQ(taken.changes[1].before->amount, before.amount);
  }
  OutputChanges full;
  // The original is filled to the bound and the copy adds one more, so the joined list would hold
  // kMaxOutputChanges + 1 changes. It is given up for a whole mark.
  for (std::size_t i = 0; i < kMaxOutputChanges; ++i) full.note(first, nullptr);
  OutputChanges copy(full);
  copy.note(second, nullptr);
  copy.continue_from(full);
  EXPECT_TRUE(copy.take().whole);
}

}  // namespace
}  // namespace orvane::storage
