/*
 * Checks that a stake ledger can be restored from a stored checkpoint plus the blocks after it,
 * and come out equal to one folded block by block from the start. The tests first pin the
 * checkpoint's bytes and the heights at which it is written, then the decision whether a block
 * calls for a rebuild, then the rebuild itself. The rebuild tests share a chain with a checkpoint
 * at 1,000 and an unstake at 1,001, so a replay that skips the later blocks gives a different
 * vault. Failure cases check what the ledger holds afterwards, since the next block starts from
 * that state.
 */
#include <gtest/gtest.h>

#include "core/codec/codec.h"
#include "core/codec/hex.h"
#include "governance/stake_checkpoint.h"
#include "governance/stake_ledger.h"
#include "governance/stake_rebuild.h"
#include "stake_chain.h"
#include "storage/storage_fixtures.h"

namespace orvane::governance {
namespace {

using core::SlashOffense;
using namespace testing;  // builders of stake_chain.h

const core::Address kAlice = account(0x1A);
const core::Address kBob = account(0x1B);
const core::Address kCarol = account(0x1C);
const core::Address kDave = account(0x1D);
const core::Address kReporter = account(0x1E);

// Borrows the characters of the key without copying them, so the key has to outlive the span. The
// callers here use it within a single store call.
core::ByteSpan key_span(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

// GoogleTest builds a new fixture for each test, so no key carries over from one test to the next.
// The directory must stay declared before the store: the store's initializer reads its config, and
// members are destroyed in reverse order, which closes the store first.
class StoreTest : public ::testing::Test {
 protected:
  storage::testing::TempDir dir;
  storage::Storage store = storage::testing::open_or_die(dir.config());

  // An absent key and a failed read both return nullopt, but the failed read also fails the test,
  // so a broken store cannot pass for a missing key.
  std::optional<core::Bytes> stored(std::string_view key) {
    auto value = store.tree_get(storage::kChainStateTree, key_span(key));
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  // The assertion returns from this helper only; the calling test records the failure and goes on.
  void put(std::string_view key, const core::Bytes& value) {
    ASSERT_TRUE(store.tree_insert(storage::kChainStateTree, key_span(key), value));
  }
};

// Fills the vault, the applied ids and the lock index, so that an encoding which drops one of them
// shows up. The parts need not agree with each other: the index entry holds 4 coins while the
// stake added was 10. The entry's 3, 4 coins and 77 reappear byte by byte in the codec test.
StakeLedger sample_ledger() {
  StakeLedger ledger;
  EXPECT_TRUE(ledger.vault.add_stake(kAlice, 10 * kCoin, 5, 1));
  EXPECT_TRUE(ledger.vault.apply_slash(kAlice, 100, kReporter, SlashOffense::ForkAttack, 2,
                                       filled_hash(0x33)));
  ledger.applied_stake_txs = {filled_hash(0x01), filled_hash(0x02)};
  ledger.stake_lock_index[{filled_hash(0x01), 3}] = StakeLockEntry{4 * kCoin, kAlice, 77};
  return ledger;
}

// Two calls with the same height must give the same hash, because tests build the expected
// checkpoint from a second call rather than keeping the first header.
core::BlockHeader header_at(std::uint64_t height) {
  core::BlockHeader h;
  h.height = height;
  h.parent_hash = filled_hash(0x44);
  return h;
}

// Equality after a round trip would miss a change made to encoder and decoder alike, and stored
// checkpoints would then become unreadable. The byte comparisons below fix the layout itself. In
// the prefix, height 2,000 is 0x07D0 and so appears as D0 07.
TEST(StakeCheckpointCodec, RoundTripsWithTheFiveFieldsFirst) {
  const StakeCheckpoint checkpoint = make_stake_checkpoint(sample_ledger(), header_at(2'000));
  const core::Bytes bytes = core::to_bytes(checkpoint);
  EXPECT_EQ(bytes.size(), checkpoint.encoded_size());
  auto back = core::from_bytes<StakeCheckpoint>(bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, checkpoint);

  // version 5 (u32), height (u64), the block hash, then the vault's own bytes.
  EXPECT_EQ(core::Bytes(bytes.begin(), bytes.begin() + 12),
            (core::Bytes{5, 0, 0, 0, 0xD0, 0x07, 0, 0, 0, 0, 0, 0}));
  const core::Hash block_hash = header_at(2'000).hash();
  EXPECT_EQ(core::Bytes(bytes.begin() + 12, bytes.begin() + 44),
            core::Bytes(block_hash.bytes.begin(), block_hash.bytes.end()));
  // The vault's length depends on its contents, so it is encoded on its own and its size gives the
  // offset of what follows.
  const core::Bytes vault = core::to_bytes(checkpoint.vault);
  EXPECT_EQ(core::Bytes(bytes.begin() + 44, bytes.begin() + 44 + vault.size()), vault);
  // The applied ids, then one stake-lock entry of 36 + 16 + 50 + 8 bytes.
  EXPECT_EQ(bytes.size(), 44 + vault.size() + (8 + 2 * 32) + (8 + 110));

  // The index: count 1, then the outpoint's hash and u32 index, the amount (4 coins, u128
  // little-endian), the owner and the unlock height.
  core::Bytes index{1, 0, 0, 0, 0, 0, 0, 0};
  index.insert(index.end(), 32, 0x01);
  index.insert(index.end(), {3, 0, 0, 0});
  // 4 coins are 4 * 10^18 units, 0x3782DACE9D900000, which fits the low eight bytes; the next line
  // adds the eight zero bytes of the upper half.
  index.insert(index.end(), {0x00, 0x00, 0x90, 0x9D, 0xCE, 0xDA, 0x82, 0x37});
  index.insert(index.end(), 8, 0);
  const core::Bytes owner = core::to_bytes(kAlice);
  index.insert(index.end(), owner.begin(), owner.end());
  index.insert(index.end(), {77, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(core::Bytes(bytes.end() - static_cast<std::ptrdiff_t>(index.size()), bytes.end()),
            index);
}

// The cuts fall inside the version (3), inside the block hash (40, which spans 12 to 44), midway,
// just before the index and one byte short of the end. The cut before the index ends on a field
// boundary, so it checks that a missing index is refused and not read as an empty one.
TEST(StakeCheckpointCodec, DamagedOrIndexlessCheckpointIsRefused) {
  const core::Bytes bytes =
      core::to_bytes(make_stake_checkpoint(sample_ledger(), header_at(2'000)));
  for (std::size_t cut : {std::size_t{3}, std::size_t{40}, bytes.size() / 2,
                          bytes.size() - 110 - 8,  // the five fields without the index
                          bytes.size() - 1}) {
    EXPECT_FALSE(core::from_bytes<StakeCheckpoint>(core::ByteSpan(bytes.data(), cut))) << cut;
  }
  core::Bytes bad_address = bytes;
  // The vault starts at byte 44 and its stake count takes eight bytes, which puts the first key's
  // length at 52. The buffer keeps its full size here, unlike in the cuts above.
  bad_address[44 + 8] = 41;  // the first stake key announces 41 address bytes
  EXPECT_FALSE(core::from_bytes<StakeCheckpoint>(bad_address));
}

// With the anchor at 3,000, that height is a multiple of 1,000 but not above the anchor, 3,999 is
// above it but no multiple, and 4,000 meets both conditions.
TEST_F(StoreTest, CheckpointJoinsTheBlockWriteOnlyWhereItIsDue) {
  const StakeLedger ledger = sample_ledger();
  struct Case {
    std::uint64_t height;
    CheckpointStep step;
  };
  for (const Case& c : {Case{3'000, CheckpointStep::kNotDue}, Case{3'999, CheckpointStep::kNotDue},
                        Case{4'000, CheckpointStep::kWritten}}) {
    SCOPED_TRACE(c.height);
    storage::WriteBatch batch;
    // This call only adds to the batch; the checkpoint reaches the store with the caller's write,
    // together with whatever else the batch holds.
    auto added = add_stake_checkpoint(ledger, header_at(c.height), 3'000, store, batch);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    EXPECT_EQ(*added, c.step);
    EXPECT_EQ(batch.operation_count(), c.step == CheckpointStep::kWritten ? 1u : 0u);
    ASSERT_TRUE(store.write(batch, storage::Durability::kLogged));
  }
  EXPECT_EQ(load_stake_checkpoint(&store), make_stake_checkpoint(ledger, header_at(4'000)));
}

TEST_F(StoreTest, CheckpointIsWrittenEveryThousandBlocksAboveTheAnchor) {
  const StakeLedger ledger = sample_ledger();
  EXPECT_EQ(save_stake_checkpoint(ledger, header_at(3'000), 3'000, &store),
            CheckpointStep::kNotDue);
  EXPECT_FALSE(stored(kStakeCheckpointKey));
  EXPECT_EQ(save_stake_checkpoint(ledger, header_at(3'999), 3'000, &store),
            CheckpointStep::kNotDue);
  // The height is due this time, so the missing store alone makes the answer kNotDue.
  EXPECT_EQ(save_stake_checkpoint(ledger, header_at(4'000), 3'000, nullptr),
            CheckpointStep::kNotDue);
  EXPECT_FALSE(stored(kStakeCheckpointKey));

  EXPECT_EQ(save_stake_checkpoint(ledger, header_at(4'000), 3'000, &store),
            CheckpointStep::kWritten);
  auto loaded = load_stake_checkpoint(&store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, make_stake_checkpoint(ledger, header_at(4'000)));

  // The changed burn total makes this a different ledger. Its checkpoint takes the place of the
  // one at 4,000, as there is a single key for them.
  StakeLedger later = ledger;
  later.vault.total_burned += 1;
  EXPECT_EQ(save_stake_checkpoint(later, header_at(5'000), 3'000, &store),
            CheckpointStep::kWritten);
  EXPECT_EQ(load_stake_checkpoint(&store)->height, 5'000u);

  // Three bytes cannot even hold the version. Unreadable bytes load as no checkpoint, the same
  // answer as for an absent key.
  put(kStakeCheckpointKey, core::Bytes{5, 0, 0});
  EXPECT_FALSE(load_stake_checkpoint(&store));
}

// Moving the ledger's position and deleting the two obsolete keys happen in one call; other keys
// in the same tree must survive it.
TEST_F(StoreTest, LedgerMovesDeleteTheObsoleteKeys) {
  put(kObsoleteVaultKey, core::Bytes{1});
  put(kObsoleteAppliedKey, core::Bytes{2});
  put("unrelated", core::Bytes{3});
  StakeLedger ledger;
  ASSERT_TRUE(clear_persisted_staking_state(ledger, 70, filled_hash(0x70), &store).has_value());
  EXPECT_EQ(ledger.height, 70u);
  EXPECT_EQ(ledger.tip, filled_hash(0x70));
  EXPECT_FALSE(stored(kObsoleteVaultKey));
  EXPECT_FALSE(stored(kObsoleteAppliedKey));
  EXPECT_TRUE(stored("unrelated"));
}

// Each case alters one thing from a ledger at 1,998 whose next block, 1,999, follows it directly
// and needs no rebuild.
TEST(StakeRebuildNeeded, FollowsPositionCheckpointsAndDirtyMark) {
  StakeLedger ledger;
  ledger.height = 1'998;
  ledger.tip = filled_hash(0x98);
  core::BlockHeader next = header_at(1'999);
  next.parent_hash = ledger.tip;
  EXPECT_FALSE(stake_rebuild_needed(ledger, next));

  core::BlockHeader other_parent = next;
  other_parent.parent_hash = filled_hash(0x99);
  EXPECT_TRUE(stake_rebuild_needed(ledger, other_parent));

  // The parent still matches here, so the height alone has to give the gap away.
  core::BlockHeader gap = next;
  gap.height = 2'001;
  EXPECT_TRUE(stake_rebuild_needed(ledger, gap));

  // Block 2,000 follows its ledger properly and still asks for a rebuild, because its height is a
  // multiple of 1,000.
  StakeLedger at_thousand = ledger;
  at_thousand.height = 1'999;
  core::BlockHeader thousand = header_at(2'000);
  thousand.parent_hash = ledger.tip;
  EXPECT_TRUE(stake_rebuild_needed(at_thousand, thousand));

  StakeLedger dirty = ledger;
  dirty.dirty = true;
  EXPECT_FALSE(stake_rebuild_needed(dirty, next));  // 1,999 is no multiple of 16
  // 2,016 is 126 * 16 and no multiple of 1,000, so only the dirty mark can call for this rebuild.
  // Clearing the mark below turns the answer back to false for the same block.
  dirty.height = 2'015;
  core::BlockHeader sixteenth = header_at(2'016);
  sixteenth.parent_hash = dirty.tip;
  EXPECT_TRUE(stake_rebuild_needed(dirty, sixteenth));
  dirty.dirty = false;
  EXPECT_FALSE(stake_rebuild_needed(dirty, sixteenth));
}

// Alice's stake lies in block 1, below the checkpoint at 1,000, and her unstake in 1,001, above
// it. A correct result therefore needs both the checkpoint's contents and the replay.
class Rebuild : public StoreTest {
 protected:
  void SetUp() override {
    stake = stake_tx(kAlice, {stake_locked(kAlice, 6 * kCoin, 3)}, 2);
    chain.add({stake});  // 1
    chain.extend_to(1'000);
    chain.add({unstake_tx(kAlice, {plain_output(kAlice, 2 * kCoin)})});  // 1,001
    chain.extend_to(1'004);
    ASSERT_EQ(save_stake_checkpoint(at(1'000), chain.at(1'000).block.header, 0, &store),
              CheckpointStep::kWritten);
  }
  // The ledger folded from scratch through `height`.
  StakeLedger at(std::uint64_t height) {
    StakeLedger ledger;
    for (std::uint64_t h = 1; h <= height; ++h) {
      fold_stake_ledger(ledger, chain.at(h).block, chain.at(h).dropped, env());
    }
    ledger.height = height;
    ledger.tip = chain.at(height).block.header.hash();
    return ledger;
  }
  // Holds pointers into the fixture's chain and judge, so it must not outlive the test. The null
  // stands for the delegations, which these folds do without.
  StakeFoldEnv env() { return StakeFoldEnv{&chain.utxos(), &judge, nullptr}; }
  StakeRebuildOutcome rebuild(StakeLedger& ledger, std::uint64_t height, bool quiet = false,
                              const StakeAnchor& anchor = {}) {
    return rebuild_stake_ledger(ledger, chain.at(height).block.header.hash(), quiet, anchor, chain,
                                env(), &store);
  }

  StakeChain chain;
  ChainJudge judge;
  core::Transaction stake;
};

// The dirty mark and the obsolete key are planted so that their removal can be seen. Starting from
// 1,000, the replay covers 1,001 to 1,004, hence four blocks.
TEST_F(Rebuild, FromTheCheckpointReplaysOnlyTheBlocksSince) {
  StakeLedger ledger;
  ledger.dirty = true;
  put(kObsoleteVaultKey, core::Bytes{1});
  RuntimeLogCapture log;
  const StakeRebuildOutcome outcome = rebuild(ledger, 1'004);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.from_height, 1'000u);
  EXPECT_EQ(outcome.blocks, 4u);
  EXPECT_EQ(ledger, at(1'004));  // dirty mark cleared, position at the target
  EXPECT_FALSE(stored(kObsoleteVaultKey));
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                fmt::format("Stake ledger rebuilt from height 1000 to 1004 (4 block(s)), root 0x{}",
                            core::to_hex(at(1'004).vault.stake_root().bytes))}));
}

// A checkpoint of another version or off the branch is logged as it is passed over. One above the
// target (1,000 against 999) or not above the anchor (1,000 against 1,000) is passed over
// silently.
TEST_F(Rebuild, UnusableCheckpointsFallBackToTheAnchor) {
  struct Case {
    const char* what;
    StakeCheckpoint checkpoint;
    std::uint64_t target;
    std::uint64_t anchor;
    std::vector<std::string> log;
  };
  StakeCheckpoint old_version = make_stake_checkpoint(at(1'000), chain.at(1'000).block.header);
  old_version.version = 4;
  StakeCheckpoint off_branch = make_stake_checkpoint(at(1'000), chain.at(1'000).block.header);
  off_branch.block_hash = filled_hash(0x66);
  const StakeCheckpoint good = make_stake_checkpoint(at(1'000), chain.at(1'000).block.header);
  const std::vector<Case> cases = {
      {"older version",
       old_version,
       1'004,
       0,
       {"Stake checkpoint version 4 != 5; rebuilding ledger from anchor"}},
      {"another branch",
       off_branch,
       1'004,
       0,
       {"Stake checkpoint at height 1000 is not on the canonical branch; rebuilding from "
        "anchor 0"}},
      {"above the target", good, 999, 0, {}},
      {"at the anchor", good, 1'004, 1'000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(kStakeCheckpointKey, core::to_bytes(c.checkpoint));
    StakeLedger ledger = sample_ledger();
    RuntimeLogCapture log;
    // The rebuild is quiet, so no success line joins the log; the reasons for falling back are
    // logged all the same.
    const StakeRebuildOutcome outcome =
        rebuild(ledger, c.target, true, StakeAnchor{c.anchor, {}, {}, {}});
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.from_height, c.anchor);
    EXPECT_EQ(log.texts(), c.log);
  }
}

TEST_F(Rebuild, AnchorVaultIsCopiedAndCompanionsCleared) {
  StakingVault anchor_vault;
  ASSERT_TRUE(anchor_vault.add_stake(kBob, 9 * kCoin, 0, 0));
  StakeLedger ledger = sample_ledger();
  reset_staking_vault_from_anchor(ledger, StakeAnchor{0, anchor_vault, {}, {}});
  EXPECT_EQ(ledger.vault, anchor_vault);
  EXPECT_TRUE(ledger.applied_stake_txs.empty());
  EXPECT_TRUE(ledger.stake_lock_index.empty());

  // Folding from an anchor at 1,001 over a vault holding Bob: Alice's stake is never seen.
  StakeLedger rebuilt;
  // The anchor at 1,001 lies above the stored checkpoint, so the fold starts from Bob's vault and
  // covers only 1,002 to 1,004. Alice's stake and unstake both come earlier.
  ASSERT_TRUE(rebuild(rebuilt, 1'004, false, StakeAnchor{1'001, anchor_vault, {}, {}}).ok);
  EXPECT_EQ(rebuilt.vault, anchor_vault);
}

TEST_F(Rebuild, QuietRebuildWritesNothingAndKeepsThePosition) {
  // Removes the checkpoint written by SetUp; otherwise the key would be present whether or not the
  // quiet rebuild wrote it.
  ASSERT_TRUE(store.tree_remove(storage::kChainStateTree, key_span(kStakeCheckpointKey)));
  StakeLedger ledger;
  ledger.height = 7;
  ledger.dirty = true;
  put(kObsoleteAppliedKey, core::Bytes{1});
  ASSERT_TRUE(rebuild(ledger, 1'004, true).ok);
  EXPECT_EQ(ledger.vault, at(1'004).vault);
  EXPECT_EQ(ledger.height, 7u);
  EXPECT_FALSE(ledger.dirty);
  EXPECT_FALSE(stored(kStakeCheckpointKey));  // 1,000 was folded but not written
  EXPECT_TRUE(stored(kObsoleteAppliedKey));

  // The same rebuild without quiet writes the checkpoint as the fold passes 1,000. The target,
  // 1,004, is not due, so 1,000 is the height that loads.
  ASSERT_TRUE(rebuild(ledger, 1'004).ok);
  EXPECT_EQ(load_stake_checkpoint(&store)->height, 1'000u);
}

TEST_F(Rebuild, UnknownTargetFailsAndTheNextBlockRetries) {
  StakeLedger ledger = sample_ledger();
  const StakeLedger before = ledger;
  const StakeRebuildOutcome outcome =
      rebuild_stake_ledger(ledger, filled_hash(0xEE), false, {}, chain, env(), &store);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(ledger, before);

  // A block on another branch, which the chain view has not got: the rebuild it calls for fails
  // and the ledger stays at 1,002 rather than standing at a block it never folded.
  StakeLedger runtime = at(1'002);
  // The new parent hash changes the block's own hash, so the chain cannot place it. Its height
  // still follows 1,002, which leaves the parent mismatch to trigger the rebuild.
  core::Block unknown = chain.at(1'003).block;
  unknown.header.parent_hash = filled_hash(0x13);
  ASSERT_FALSE(chain.height_of(unknown.header.hash()));
  // Turns a rebuild's outcome into what the update expects: the target block's slashes, or nullopt
  // on failure. It captures the ledger by reference, so rebuild and update work on the same one.
  auto rebuild_through = [&](const core::Hash& target) -> std::optional<std::vector<SlashOutcome>> {
    auto result = rebuild_stake_ledger(runtime, target, false, {}, chain, env(), &store);
    if (!result.ok) return std::nullopt;
    return result.target_slashes;
  };
  const StakeLedger at_1002 = runtime;
  const StakeUpdate update =
      update_staking_after_block(runtime, unknown, {}, env(), &store, rebuild_through);
  EXPECT_FALSE(update.advanced);
  EXPECT_EQ(runtime, at_1002);
}

// The replay needs all four blocks from 1,001 to 1,004. When some cannot be had it gives up and
// leaves the ledger's height at 5.
TEST_F(Rebuild, MissingBlocksAbort) {
  chain.lose_block(1'003);
  StakeLedger ledger;
  ledger.height = 5;
  RuntimeLogCapture log;
  EXPECT_FALSE(rebuild(ledger, 1'004).ok);
  EXPECT_EQ(ledger.height, 5u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Stake ledger rebuild aborted: 2 block(s) available for heights "
                             "1001..=1004 (expected 4)"}));
}

// The checkpoint at 1,000 is usable and the fold fails two blocks later, yet the ledger falls back
// to the anchor's vault, not to the checkpoint or its earlier contents. The dirty mark makes a
// later block at a multiple of 16 ask for another rebuild. A quiet rebuild fails without setting
// it.
TEST_F(Rebuild, DividendDeviationResetsToTheAnchorAndMarksDirty) {
  chain.deviate_at(1'002);
  StakingVault anchor_vault;
  ASSERT_TRUE(anchor_vault.add_stake(kBob, kCoin, 0, 0));
  StakeLedger ledger = sample_ledger();
  RuntimeLogCapture log;
  EXPECT_FALSE(rebuild(ledger, 1'004, false, StakeAnchor{0, anchor_vault, {}, {}}).ok);
  EXPECT_EQ(ledger.vault, anchor_vault);
  EXPECT_TRUE(ledger.applied_stake_txs.empty());
  EXPECT_TRUE(ledger.dirty);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "Stake ledger fold aborted at block #1002: dividend payouts deviate "
                             "from the deterministic distribution ([B-2])"}));

  StakeLedger quiet;
  EXPECT_FALSE(rebuild(quiet, 1'004, true, StakeAnchor{0, anchor_vault, {}, {}}).ok);
  EXPECT_FALSE(quiet.dirty);
}

// A store that refuses the rebuild's writes does not stop the fold in memory; the refusal comes
// back with the outcome, for the node to raise.
TEST_F(Rebuild, RefusedWritesComeBackWithTheOutcome) {
  storage::testing::TempDir faulty_dir;
  storage::testing::FaultyEnv faulty;
  auto opened = storage::open_storage_in_env(faulty_dir.config(), faulty.env.get());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // Set only after the open, which has to succeed. This store holds no checkpoint, so the fold
  // runs from the start and passes 1,000, where a write is due.
  faulty.fs->fail_writes = true;

  StakeLedger ledger;
  const StakeRebuildOutcome outcome = rebuild_stake_ledger(
      ledger, chain.at(1'002).block.header.hash(), false, {}, chain, env(), &*opened);
  EXPECT_TRUE(outcome.ok);
  ASSERT_TRUE(outcome.store_error.has_value());
  EXPECT_EQ(outcome.store_error->kind(), core::ErrorKind::StorageError);
  EXPECT_EQ(ledger.vault, at(1'002).vault);
  EXPECT_EQ(ledger.height, 1'002u);

  // Block 1,003 follows the ledger directly, so the empty rebuild callback is not needed. No
  // checkpoint is due at this height, yet the update still touches the store and reports the
  // refusal while the ledger advances.
  const StakeUpdate update =
      update_staking_after_block(ledger, chain.at(1'003).block, {}, env(), &*opened, {});
  EXPECT_TRUE(update.advanced);
  ASSERT_TRUE(update.store_error.has_value());
  EXPECT_EQ(update.store_error->kind(), core::ErrorKind::StorageError);
  EXPECT_EQ(ledger.height, 1'003u);
  faulty.fs->fail_writes = false;
}

// The altered tip forces a rebuild, and the lost block makes it fail. The update calls it once and
// does not fold the block anyway; the position and the obsolete key stay as they were, so the
// mismatch is still there to trigger a rebuild at the next block.
TEST_F(Rebuild, UpdateAfterAFailedRebuildKeepsThePositionForARetry) {
  chain.lose_block(1'003);
  StakeLedger ledger = at(1'002);
  ledger.tip = filled_hash(0x12);  // block 1,003 no longer follows the ledger
  int calls = 0;
  auto rebuild_through = [&](const core::Hash& target) -> std::optional<std::vector<SlashOutcome>> {
    ++calls;
    auto outcome = rebuild_stake_ledger(ledger, target, false, {}, chain, env(), &store);
    if (!outcome.ok) return std::nullopt;
    return outcome.target_slashes;
  };
  put(kObsoleteVaultKey, core::Bytes{1});
  const StakeUpdate failed =
      update_staking_after_block(ledger, chain.at(1'003).block, {}, env(), &store, rebuild_through);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(failed.advanced);
  EXPECT_EQ(ledger.height, 1'002u);
  EXPECT_EQ(ledger.tip, filled_hash(0x12));
  EXPECT_TRUE(stored(kObsoleteVaultKey));

  // Without a rebuild to call, the rebuild path fails the same way.
  EXPECT_FALSE(
      update_staking_after_block(ledger, chain.at(1'003).block, {}, env(), &store, {}).advanced);
}

}  // namespace
}  // namespace orvane::governance
