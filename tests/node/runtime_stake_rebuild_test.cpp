// The stake ledger rebuilt over the block tree, from the checkpoint on the target's branch or
// from the anchor, folding only what the chain state kept of each block.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rules/lock_data.h"
#include "fixtures/log_capture.h"
#include "governance/stake_checkpoint.h"
#include "node/runtime/stake_upkeep.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "runtime_fixture.h"
#include "storage/storage.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using fixtures::LogCapture;
using Kind = core::TransactionType;

// Every stake and payout in these tests goes to this one address, so its staked amount shows where
// a rebuilt vault came from: 9 coins mean the checkpoint of checkpoint_at, 0 the untouched anchor.
const core::Address kStaker = fixtures::account(0x71);

// A runtime whose tree holds a chain of `length` empty blocks, each with its dropped set
// recorded, over a store of its own.
struct Rebuild : ::testing::Test {
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's stores. The directory is cleared first because a process id can come round again.
    dir = std::filesystem::temp_directory_path() /
          ("runtime-rebuild-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    auto opened = storage::open_storage(storage::StorageConfig{dir.string(), 8});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    runtime.store = *opened;
  }
  void TearDown() override {
    // The fixture lets go of its store before the directory under it is deleted.
    runtime.store.reset();
    std::filesystem::remove_all(dir);
  }

  // Genesis takes index 0, so blocks[h] is the block at height h, and grow(3) leaves four entries
  // with the tip at 3. Call it once per test and first: it starts the tree anew, and a second call
  // would push genesis again and break that indexing.
  void grow(std::uint64_t length) {
    blocks.push_back(core::Block::genesis());
    runtime.block_tree.emplace(core::Block::genesis());
    for (std::uint64_t i = 0; i < length; ++i) {
      blocks.push_back(child_of(blocks.back()));
      runtime.block_tree->insert_block(blocks.back());
      // An empty set says the block was applied and nothing in it was refused. Without a recorded
      // set a rebuild cannot use the block at all.
      runtime.block_tree->record_dropped(blocks.back().header.hash(), {});
    }
    runtime.block_tree->select_canonical_tip();
  }
  core::Hash hash(std::uint64_t height) const { return blocks.at(height).header.hash(); }

  // A checkpoint after `header` whose vault holds one stake, so that using it shows.
  void checkpoint_at(const core::BlockHeader& header, std::uint32_t version = 5) {
    // The header fixes the height and the branch the checkpoint claims. It is stored under one
    // fixed key, so a second call in a test replaces the first checkpoint.
    governance::StakeLedger ledger;
    ASSERT_TRUE(ledger.vault.add_stake(kStaker, 9 * kCoin, 100, 1).has_value());
    governance::StakeCheckpoint checkpoint = governance::make_stake_checkpoint(ledger, header);
    checkpoint.version = version;
    const core::Bytes key(governance::kStakeCheckpointKey.begin(),
                          governance::kStakeCheckpointKey.end());
    ASSERT_TRUE(
        runtime.store->tree_insert(storage::kChainStateTree, key, core::to_bytes(checkpoint)));
  }

  std::filesystem::path dir;
  NodeRuntime runtime = make_runtime();
  std::vector<core::Block> blocks;
};

TEST_F(Rebuild, FromTheCheckpointOnTheBranch) {
  grow(2345);
  checkpoint_at(blocks[2000].header);
  LogCapture log({runtime_logger()});
  ASSERT_TRUE(rebuild_stake_ledger(runtime, hash(2345), false));
  // 2345 - 2000 = 345: folding starts at the block after the checkpoint. These blocks are empty,
  // so the 9 coins come through unchanged.
  const std::string line = "Stake ledger rebuilt from height 2000 to 2345 (345 block(s)), root 0x";
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.texts()[0].substr(0, line.size()), line);
  EXPECT_EQ(runtime.stake_ledger.vault.staked_amount(kStaker), 9 * kCoin)
      << "the checkpoint's vault";
  EXPECT_EQ(runtime.stake_ledger.height, 2345u);
  EXPECT_EQ(runtime.stake_ledger.tip, hash(2345));
  EXPECT_FALSE(runtime.stake_ledger.dirty);
}

TEST_F(Rebuild, ACheckpointOffTheBranchOrOfAnotherVersionIsPassedOver) {
  grow(2345);
  // A sibling of blocks[2000] at the same height. Its height alone would fit the target's branch;
  // only its hash shows that the checkpoint belongs elsewhere.
  core::Block abandoned = child_of(blocks[1999], 7);
  runtime.block_tree->insert_block(abandoned);
  checkpoint_at(abandoned.header);
  {
    LogCapture log({runtime_logger()});
    ASSERT_TRUE(rebuild_stake_ledger(runtime, hash(2345), false));
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Stake checkpoint at height 2000 is not on the canonical branch; "
                             "rebuilding from anchor 0"));
    EXPECT_EQ(log.texts().back().find("Stake ledger rebuilt from height 0 to 2345 (2345 block(s))"),
              0u);
    EXPECT_EQ(runtime.stake_ledger.vault.staked_amount(kStaker), 0u) << "the anchor's vault";
  }
  // This checkpoint is on the branch, so its version is the only ground left for passing it over.
  checkpoint_at(blocks[2000].header, 4);
  LogCapture log({runtime_logger()});
  ASSERT_TRUE(rebuild_stake_ledger(runtime, hash(2345), false));
  EXPECT_TRUE(log.contains("Stake checkpoint version 4 != 5; rebuilding ledger from anchor"));
}

TEST_F(Rebuild, AMissingBlockOrDroppedSetLeavesTheLedgerAsItWas) {
  grow(30);
  // The ledger gets a stake and a height that no rebuild from the anchor would give, so a rebuild
  // that reset it before finding the gap would show in the comparison.
  ASSERT_TRUE(runtime.stake_ledger.vault.add_stake(kStaker, 4 * kCoin, 100, 1));
  runtime.stake_ledger.height = 12;
  const governance::StakeLedger before = runtime.stake_ledger;

  runtime.block_tree->record_dropped(hash(20), {});
  // Removing the block takes its dropped set along, which is how the block can return below
  // without one.
  ASSERT_TRUE(runtime.block_tree->remove_block(hash(20)));
  runtime.block_tree->insert_block(blocks[20]);  // back, but never applied: no dropped set
  {
    LogCapture log({runtime_logger()});
    EXPECT_FALSE(rebuild_stake_ledger(runtime, hash(30), false));
    // The 19 are heights 1 to 19: the count ends at block 20, which is in the tree again but has
    // no dropped set.
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Stake ledger rebuild aborted: 19 block(s) available for heights "
                             "1..=30 (expected 30)"));
    EXPECT_EQ(runtime.stake_ledger, before);
  }
  // Now the block itself is gone, not just its set, and the outcome must be the same.
  runtime.block_tree->remove_block(hash(20));
  EXPECT_FALSE(rebuild_stake_ledger(runtime, hash(30), false));
  EXPECT_EQ(runtime.stake_ledger, before);
  EXPECT_FALSE(rebuild_stake_ledger(runtime, fixtures::filled_hash(9), false))
      << "a target outside the tree";
  EXPECT_EQ(runtime.stake_ledger, before);
}

TEST_F(Rebuild, ATargetAtTheAnchorResetsToIt) {
  grow(10);
  governance::StakingVault anchor_vault;
  ASSERT_TRUE(anchor_vault.add_stake(kStaker, 3 * kCoin, 100, 1));
  // Anchor and target are both at height 10, so the first block to fold would be 11, which the
  // chain does not have.
  runtime.stake_anchor = governance::StakeAnchor{10, anchor_vault, {}, {}};
  runtime.stake_ledger.vault = {};
  LogCapture log({runtime_logger()});
  // False does not mean untouched here: unlike a gap in the blocks, this case leaves the ledger
  // with the anchor's vault. The vault was emptied above, so the 3 coins can only come from that
  // reset.
  EXPECT_FALSE(rebuild_stake_ledger(runtime, hash(10), false));
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Stake ledger rebuild aborted: no block at anchor height 11"});
  EXPECT_EQ(runtime.stake_ledger.vault, anchor_vault);
  EXPECT_EQ(reset_staking_vault_from_anchor(runtime), 10u);
}

TEST_F(Rebuild, ADeviatingDividendStopsTheFoldAndMarksTheLedgerDirty) {
  // 1439 empty blocks put the dividend block at height 1440.
  grow(1439);
  core::Block dividend = child_of(blocks.back());
  core::DividendPayload payload;
  payload.epoch = 1;
  // The vault holds no stake, yet the payload pays out one coin; this is the payout the fold finds
  // deviating.
  core::TxOutput paid;
  paid.recipient = kStaker;
  paid.amount = core::Amount{kCoin};
  payload.payouts = {paid};
  core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
  tx.outputs = payload.payouts;
  dividend.transactions.push_back(
      std::move(tx).with_type(Kind::DividendDistribution{std::move(payload)}));
  blocks.push_back(dividend);
  runtime.block_tree->insert_block(dividend);
  // Without this set the rebuild would stop for a missing one and never reach the dividend check.
  runtime.block_tree->record_dropped(dividend.header.hash(), {});

  governance::StakeLedger saved = runtime.stake_ledger;
  LogCapture log({runtime_logger()});
  EXPECT_FALSE(rebuild_stake_ledger(runtime, hash(1440), true));
  EXPECT_EQ(runtime.stake_ledger, saved) << "verify-only leaves the ledger to its caller";
  EXPECT_FALSE(rebuild_stake_ledger(runtime, hash(1440), false));
  EXPECT_TRUE(
      log.contains("Stake ledger fold aborted at block #1440: dividend payouts deviate "
                   "from the deterministic distribution ([B-2])"));
  EXPECT_TRUE(runtime.stake_ledger.dirty);

  // Enforcement now starts above 1440, so the same block folds without the payout check, and the
  // rebuild that succeeds clears the dirty mark left by the failed one.
  runtime.dividend_enforce_from_height = 5000;
  EXPECT_TRUE(rebuild_stake_ledger(runtime, hash(1440), false)) << "below enforcement: unchecked";
  EXPECT_FALSE(runtime.stake_ledger.dirty);
}

TEST_F(Rebuild, TheDroppedSetKeepsRefusedStakesOutOfTheLedger) {
  grow(3);
  core::Block with_stake = child_of(blocks.back());
  core::Transaction stake = core::Transaction::make(fixtures::fixed_clock());
  stake.sender = kStaker;
  core::StakePayload payload;
  payload.amount = core::Amount{5 * kCoin};
  payload.lock_blocks = 100;
  core::TxOutput locked;
  locked.recipient = kStaker;
  locked.amount = core::Amount{5 * kCoin};
  // The block is at height 4 and the stake runs for 100 blocks, hence 4 + 100 = 104.
  locked.lock_data = core::make_stake_lock(104);
  stake.outputs.push_back(locked);
  stake = std::move(stake).with_type(Kind::Stake{payload});
  with_stake.transactions.push_back(stake);
  blocks.push_back(with_stake);
  runtime.block_tree->insert_block(with_stake);

  DroppedSet dropped;
  dropped.insert(0);  // its position in the block
  runtime.block_tree->record_dropped(with_stake.header.hash(), dropped);
  ASSERT_TRUE(rebuild_stake_ledger(runtime, hash(4), false));
  EXPECT_EQ(runtime.stake_ledger.vault.staked_amount(kStaker), 0u)
      << "a stake the chain state refused is not folded";
  // Recording again replaces the set {0} with an empty one. Block and target stay the same, so the
  // dropped set alone decides between 0 and 5 coins.
  runtime.block_tree->record_dropped(with_stake.header.hash(), {});
  ASSERT_TRUE(rebuild_stake_ledger(runtime, hash(4), false));
  EXPECT_EQ(runtime.stake_ledger.vault.staked_amount(kStaker), 5 * kCoin) << "one it kept is";
}

TEST_F(Rebuild, ABlockFoldedLiveRecordsItsDroppedSetForLaterRebuilds) {
  grow(3);
  // The ledger is placed by hand on block 3, so that the next block extends its tip and can be
  // folded directly.
  runtime.stake_ledger.height = 3;
  runtime.stake_ledger.tip = hash(3);
  core::Block next = child_of(blocks.back());
  // Unlike grow, this records no dropped set for the block; the live update has to do it, as the
  // last two checks show.
  runtime.block_tree->insert_block(next);
  runtime.block_tree->select_canonical_tip();
  blocks.push_back(next);

  ASSERT_TRUE(runtime.stake_ledger.vault.add_stake(kStaker, 2'000 * kCoin, 100, 1).has_value());
  // The chain state must exist before the inputs are set, since it receives the vault's forfeits.
  runtime.chain_state.emplace();
  governance::ForfeitRecord forfeit;
  forfeit.outstanding = kCoin;
  runtime.stake_ledger.vault.forfeits[kStaker] = forfeit;

  const governance::StakeUpdate update = update_stake_ledger_after_block(runtime, next, {});
  // Folded without a rebuild, the block path (apply_block) then gives the engine the weights of
  // the vault as it now stands, the chain state its forfeits and the RPC side its staking views.
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  // The vault counts in raw units, 2'000 * kCoin, while the engine's weight is in whole coins.
  EXPECT_EQ(runtime.consensus.stake_weights.at(kStaker).staked_orvane, 2'000u);
  EXPECT_EQ(runtime.chain_state->outstanding_forfeits.size(), 1u);
  EXPECT_EQ(runtime.rpc->staking_vault->get(), runtime.stake_ledger.vault);
  EXPECT_EQ(runtime.rpc->stake_anchor->get(), (rpc::StakeAnchorView{hash(4), 4, true}));
  EXPECT_TRUE(update.advanced);
  EXPECT_FALSE(update.rebuilt) << "a block on the ledger's tip is folded";
  EXPECT_EQ(runtime.stake_ledger.tip, hash(4));
  EXPECT_EQ(runtime.stake_ledger.height, 4u);
  ASSERT_NE(runtime.block_tree->dropped_of(hash(4)), nullptr);
  // The replay needs the sets of blocks 1 to 3 from grow and that of block 4 from the live fold.
  // It comes last because the stake placed by hand is in no block, so a replay cannot be expected
  // to bring it back.
  EXPECT_TRUE(rebuild_stake_ledger(runtime, hash(4), false)) << "the whole path is replayable";
}

}  // namespace
}  // namespace orvane::node
