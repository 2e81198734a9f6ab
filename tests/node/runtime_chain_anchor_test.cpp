// Seeding the fork-choice tree from the stored chain, the fresh chain's shared genesis, and the
// forced reset to genesis: what it clears in memory and in the store, in one write, and what a
// restart then finds.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "fixtures/log_capture.h"
#include "governance/ledger_store.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_checkpoint.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/detail/store_keys.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "runtime_fixture.h"
#include "storage/block_reads.h"
#include "storage/startup_load.h"
#include "storage/storage.h"
#include "storage/storage_fixtures.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;
using detail::key_bytes;

const std::string kGenesisHex = core::to_hex(core::Block::genesis().header.hash().bytes);

std::vector<core::Block> chain_of(std::uint64_t last) {
  std::vector<core::Block> chain{core::Block::genesis()};
  for (std::uint64_t h = 1; h <= last; ++h) chain.push_back(child_of(chain.back()));
  return chain;
}

// Puts the blocks of `chain` into the store, leaving out the heights in `gaps`.
void put_blocks(const storage::Storage& store, const std::vector<core::Block>& chain,
                const std::vector<std::uint64_t>& gaps = {}) {
  storage::ChainState writer;
  writer.storage = store;
  for (const core::Block& block : chain) {
    if (std::find(gaps.begin(), gaps.end(), block.header.height) != gaps.end()) continue;
    ASSERT_TRUE(writer.put_block(block).has_value());
  }
}

bool has_key(const storage::Storage& store, std::string_view tree, std::string_view key) {
  auto value = store.tree_get(tree, key_bytes(key));
  return value && value->has_value();
}

struct ChainAnchor : ::testing::Test {
  void SetUp() override { dir = fresh_test_dir("runtime-chain-anchor"); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A runtime over the directory's store, with `chain` stored and the chain state standing at
  // `state_height`.
  NodeRuntime runtime_over(const std::vector<core::Block>& chain, std::uint64_t state_height,
                           const std::vector<std::uint64_t>& gaps = {}) {
    {
      auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
      EXPECT_TRUE(store.has_value());
      put_blocks(*store, chain, gaps);
    }
    NodeRuntime runtime = make_runtime();
    EXPECT_TRUE(attach_storage(runtime, dir).has_value());
    runtime.chain_state->height = state_height;
    return runtime;
  }

  std::filesystem::path dir;
};

TEST_F(ChainAnchor, AFreshStoreGetsTheSharedGenesisAndTheNextStartSeedsFromIt) {
  {
    NodeRuntime runtime = make_runtime();
    ASSERT_TRUE(attach_storage(runtime, dir).has_value());
    runtime.rpc->set_chain_height(9);
    fixtures::LogCapture log({runtime_logger()});
    rebuild_chain_anchor(runtime);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Initialized shared genesis 0x" + kGenesisHex +
                                                    " (fresh chain)"});
    EXPECT_EQ(runtime.rpc->chain_height->get(), 0u);
    EXPECT_EQ(runtime.tip_hash, core::Block::genesis().header.hash());
    ASSERT_TRUE(runtime.block_tree.has_value());
    EXPECT_EQ(runtime.block_tree->size(), 1u);
    const auto stored = runtime.chain_state->read_block(0);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->header.hash(), core::Block::genesis().header.hash());
  }
  NodeRuntime again = make_runtime();
  ASSERT_TRUE(attach_storage(again, dir).has_value());
  again.rpc->set_chain_height(9);
  fixtures::LogCapture log({runtime_logger()});
  rebuild_chain_anchor(again);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Fork-choice tree seeded: 1 block(s), canonical height 0"});
  // The seeding path leaves the published height alone.
  EXPECT_EQ(again.rpc->chain_height->get(), 9u);

  // Without any store the tree still starts from genesis.
  NodeRuntime bare = make_runtime();
  rebuild_chain_anchor(bare);
  ASSERT_TRUE(bare.block_tree.has_value());
  EXPECT_EQ(bare.height, 0u);
  EXPECT_EQ(bare.tip_hash, core::Block::genesis().header.hash());
}

TEST_F(ChainAnchor, SeedingReadsTheStoredChainUpToItsHeightOrFirstGap) {
  struct Case {
    const char* name;
    std::uint64_t last;
    std::uint64_t state_height;
    std::vector<std::uint64_t> gaps;
    std::size_t tree_blocks;  // the root included
    std::uint64_t height;
  };
  const Case cases[] = {
      // Batches of 256, 256 and 89 from height 0.
      {"601 blocks", 600, 600, {}, 601, 600},
      // A state at 10 without block 0: from height 1, the root being genesis all the same.
      {"block 0 missing", 10, 10, {0}, 11, 10},
      // Stored blocks above the state's height stay out.
      {"blocks above the state", 30, 20, {}, 21, 20},
      // A gap inside a batch ends the seeding at the block below it.
      {"gap at 7", 20, 20, {7}, 7, 6},
      // A gap at the first height of the second batch.
      {"gap at 256", 300, 300, {256}, 256, 255},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    const auto chain = chain_of(c.last);
    NodeRuntime runtime = runtime_over(chain, c.state_height, c.gaps);
    fixtures::LogCapture log({runtime_logger()});
    rebuild_chain_anchor(runtime);
    ASSERT_TRUE(runtime.block_tree.has_value()) << c.name;
    EXPECT_EQ(runtime.block_tree->size(), c.tree_blocks) << c.name;
    EXPECT_EQ(runtime.height, c.height) << c.name;
    EXPECT_EQ(runtime.tip_hash, chain[c.height].header.hash()) << c.name;
    EXPECT_EQ(log.texts(), std::vector<std::string>{fmt::format(
                               "Fork-choice tree seeded: {} block(s), canonical height {}",
                               c.tree_blocks, c.height)})
        << c.name;
  }
}

// The start-up replay saves the governance ledger it rebuilt; a store that refuses the write would
// hand an older ledger to the next start, so the refusal is the runtime's store failure.
TEST_F(ChainAnchor, ARefusedSaveAfterTheReplayStopsProduction) {
  storage::testing::FaultyEnv faulty;
  NodeRuntime runtime = make_runtime();
  {
    auto store =
        storage::open_storage_in_env(storage::StorageConfig{dir.string(), 8}, faulty.env.get());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    put_blocks(*store, chain_of(20), {});
    auto state = storage::load_chain_state(*store);
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    runtime.store = std::move(*store);
    runtime.chain_state = std::move(*state);
    runtime.chain_state->height = 20;
  }
  faulty.fs->fail_writes = true;
  fixtures::LogCapture log({runtime_logger()});
  EXPECT_EQ(restore_runtime(runtime), 20u);
  EXPECT_FALSE(runtime.store_healthy());
  faulty.fs->fail_writes = false;
  runtime.chain_state.reset();
  runtime.store.reset();
}

// The stake ledger's rebuild starts at the stored stake checkpoint, so the tree must reach it.
void store_stake_checkpoint(const storage::Storage& store, const core::BlockHeader& header) {
  const core::Bytes bytes =
      core::to_bytes(governance::make_stake_checkpoint(governance::StakeLedger{}, header));
  ASSERT_TRUE(store.tree_insert(storage::kChainStateTree,
                                key_bytes(governance::kStakeCheckpointKey), bytes));
}

// The tree takes the stored chain from the seed depth below the tip, or from the stake checkpoint
// where that lies deeper; without a usable stake checkpoint a rebuild starts from genesis, and the
// tree holds the whole chain as before, unless the tree the start replayed into records dropped
// sets only from some height on (a start from a state checkpoint): no rebuild starts below that.
TEST_F(ChainAnchor, SeedingReachesAsDeepAsAReorganisationOrTheStakeRebuildStarts) {
  struct Case {
    const char* name;
    std::uint64_t seed_depth;
    std::optional<std::uint64_t> stake_checkpoint;
    std::optional<std::uint64_t> dropped_from;  // the replay's tree records dropped sets from here
    std::uint64_t lowest;                       // the lowest stored height the tree takes
  };
  const Case cases[] = {
      {"stake checkpoint above the depth", 8, 35, std::nullopt, 32},
      {"stake checkpoint below the depth", 8, 20, std::nullopt, 20},
      {"no stake checkpoint", 8, std::nullopt, std::nullopt, 0},
      {"stake checkpoint above the tip", 8, 45, std::nullopt, 0},
      {"depth beyond the chain", 40, 35, std::nullopt, 0},
      {"replayed from 26, no stake checkpoint", 8, std::nullopt, 26, 25},
      {"replayed from 26, stake checkpoint at 20", 8, 20, 26, 25},
      {"replayed from 36", 8, std::nullopt, 36, 32},
      {"replayed from 1", 8, std::nullopt, 1, 0},
  };
  const auto chain = chain_of(50);
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir);
    NodeRuntime runtime = runtime_over(chain, 40);
    runtime.tree_seed_depth = c.seed_depth;
    if (c.stake_checkpoint)
      store_stake_checkpoint(*runtime.store, chain[*c.stake_checkpoint].header);
    if (c.dropped_from) {
      // As the replay above a state checkpoint leaves it: the checkpoint's block, then the replayed
      // blocks with what the chain state dropped from each.
      BlockTree replayed(core::Block::genesis());
      for (std::uint64_t h = *c.dropped_from - 1; h <= 40; ++h) {
        replayed.insert_block_unchecked(chain[h]);
        if (h >= *c.dropped_from) replayed.record_dropped(chain[h].header.hash(), {});
      }
      replayed.select_canonical_tip();
      runtime.block_tree = std::move(replayed);
    }
    rebuild_chain_anchor(runtime);
    const BlockTree& tree = *runtime.block_tree;
    // Genesis is the root whatever the lowest height.
    EXPECT_EQ(tree.size(), 41 - c.lowest + (c.lowest > 0 ? 1 : 0)) << c.name;
    EXPECT_EQ(runtime.height, 40u) << c.name;
    EXPECT_EQ(runtime.tip_hash, chain[40].header.hash()) << c.name;
    EXPECT_TRUE(tree.contains(chain[c.lowest].header.hash())) << c.name;
    if (c.lowest > 1) {
      EXPECT_FALSE(tree.contains(chain[c.lowest - 1].header.hash())) << c.name;
    }
    EXPECT_EQ(tree.path_between(runtime.tip_hash).size(), 41 - c.lowest) << c.name;
  }
}

TEST_F(ChainAnchor, SeedingKeepsTheDroppedSetsTheReplayRecorded) {
  const auto chain = chain_of(40);
  NodeRuntime runtime = runtime_over(chain, 40);
  ASSERT_EQ(restore_runtime(runtime), 40u);
  rebuild_chain_anchor(runtime);
  ASSERT_EQ(runtime.block_tree->size(), 41u);
  // Without them the stake ledger could not fold these blocks again in a rebuild.
  for (std::uint64_t h = 1; h <= 40; ++h) {
    EXPECT_NE(runtime.block_tree->dropped_of(chain[h].header.hash()), nullptr) << h;
  }
}

TEST_F(ChainAnchor, ASnapshotNodeKeepsItsTree) {
  NodeRuntime runtime = make_runtime();
  runtime.snapshot_node = true;
  fixtures::LogCapture log({runtime_logger()});
  rebuild_chain_anchor(runtime);
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "Skipping chain anchor rebuild: node runs from a state snapshot"});
  EXPECT_FALSE(runtime.block_tree.has_value());
}

// A runtime that has followed 20 blocks and holds something in every ledger and store key that a
// re-sync from genesis would otherwise count a second time.
struct ForcedReset : ChainAnchor {
  void fill_ledgers(NodeRuntime& runtime) {
    ASSERT_TRUE(runtime.stake_ledger.vault.add_stake(staker, 5'000 * kCoin, 100, 3).has_value());
    runtime.stake_ledger.height = 20;
    runtime.stake_ledger.tip = runtime.tip_hash;
    governance::OnChainProposal proposal;
    proposal.id = fixtures::filled_hash(0x0d);
    runtime.governance.proposals[proposal.id] = proposal;
    runtime.governance.delegations[fixtures::account(5)] = staker;
    runtime.rewards.burned_total = 77;
    runtime.rewards.locked_rewards[staker] = 9 * kCoin;
    runtime.rewards.unlocked_rewards[staker] = 3 * kCoin;
    runtime.snapshot_node = true;
    runtime.snapshot_anchor_height = 10;
    runtime.stake_anchor = governance::StakeAnchor{10, runtime.stake_ledger.vault, {}, {}};
    runtime.orphans.insert(fixtures::filled_hash(0x0e), child_of(chain.back(), 7));

    const storage::Storage& store = *runtime.store;
    ASSERT_TRUE(governance::save_governance_ledger(runtime.governance, &store));
    for (std::string_view key : chain_state_keys) {
      ASSERT_TRUE(store.tree_insert(storage::kChainStateTree, key_bytes(key), core::Bytes{1}));
    }
    ASSERT_TRUE(store.tree_insert(storage::kSnapshotTree, key_bytes("tip"), core::Bytes(48, 1)));
    runtime.rpc->set_chain_height(20);
    runtime.rpc->set_banned_validators({{"someone", 5}});
    publish_all(runtime);
  }

  static void publish_all(NodeRuntime& runtime) {
    set_consensus_inputs(runtime);
    publish_staking_views(runtime);
    publish_governance_views(runtime);
    publish_state_views(runtime);
  }

  const core::Address staker = fixtures::account(0x44);
  const std::vector<core::Block> chain = chain_of(20);
  const std::vector<std::string_view> chain_state_keys = {
      governance::kStakeCheckpointKey, governance::kObsoleteVaultKey,
      governance::kObsoleteAppliedKey, governance::kUnlockedRewardsKey,
      governance::kGovernanceRewardsKey};
};

TEST_F(ForcedReset, ClearsTheChainAndEveryLedgerThatWouldCountItTwice) {
  NodeRuntime runtime = runtime_over(chain, 20);
  ASSERT_EQ(restore_runtime(runtime), 20u);
  rebuild_chain_anchor(runtime);
  fill_ledgers(runtime);
  ASSERT_FALSE(runtime.rpc->proposals->get().empty());

  fixtures::LogCapture log({runtime_logger()});
  reset_chain_to_genesis(runtime);
  EXPECT_EQ(log.warnings(), std::vector<std::string>{
                                "Chain reset to genesis (height 0) for clean re-sync: fork-choice "
                                "tree and forked DB blocks cleared"});

  const core::Hash genesis = core::Block::genesis().header.hash();
  EXPECT_EQ(runtime.height, 0u);
  EXPECT_EQ(runtime.tip_hash, genesis);
  EXPECT_EQ(runtime.block_tree->size(), 1u);
  EXPECT_EQ(runtime.block_tree->tip_hash(), genesis);
  EXPECT_TRUE(runtime.orphans.empty());
  EXPECT_EQ(runtime.consensus.current_height, 0u);
  EXPECT_TRUE(runtime.consensus.last_block_hash.is_zero());
  EXPECT_TRUE(runtime.consensus.validator_registry.empty());
  EXPECT_TRUE(runtime.consensus.stake_weights.empty());
  EXPECT_EQ(runtime.chain_state->height, 0u);
  EXPECT_FALSE(runtime.snapshot_node);
  // A node re-syncing from genesis no longer ignores the blocks below its old anchor.
  EXPECT_FALSE(runtime.snapshot_anchor_height.has_value());
  EXPECT_EQ(runtime.stake_ledger, governance::StakeLedger{});
  EXPECT_FALSE(runtime.stake_anchor.vault.has_value());
  EXPECT_EQ(runtime.governance, governance::GovernanceLedger{});
  EXPECT_EQ(runtime.rewards.burned_total, 0u);
  EXPECT_TRUE(runtime.rewards.locked_rewards.empty());
  EXPECT_TRUE(runtime.rewards.unlocked_rewards.empty());

  const rpc::RpcState& rpc = *runtime.rpc;
  EXPECT_EQ(rpc.chain_height->get(), 0u);
  EXPECT_TRUE(rpc.banned_validators->get().empty());
  EXPECT_EQ(rpc.staking_vault->get(), governance::StakingVault{});
  EXPECT_TRUE(rpc.proposals->get().empty());
  EXPECT_TRUE(rpc.delegations->get().empty());
  EXPECT_TRUE(rpc.election_weights->get().empty());
  EXPECT_EQ(rpc.tip_hash->get(), genesis);

  const storage::Storage& store = *runtime.store;
  // Only the shared genesis, stored again as a first start stores it.
  EXPECT_EQ(*store.scan_keys(storage::kBlocksTree),
            std::vector<core::Bytes>{storage::height_key(0)});
  EXPECT_TRUE(store.scan_keys(storage::kSnapshotTree)->empty());
  for (std::string_view key : chain_state_keys) {
    EXPECT_FALSE(has_key(store, storage::kChainStateTree, key)) << key;
  }
  EXPECT_FALSE(has_key(store, storage::kGovernanceTree, governance::kLedgerKey));

  // The next start finds what a second start on a fresh store finds: nothing to replay, an empty
  // ledger, a tree of the shared genesis alone.
  runtime.store.reset();
  runtime.chain_state.reset();
  runtime.rpc->database->set(std::nullopt);
  NodeRuntime restarted = make_runtime();
  ASSERT_TRUE(attach_storage(restarted, dir).has_value());
  EXPECT_EQ(restore_runtime(restarted), 0u);
  fixtures::LogCapture restart_log({runtime_logger()});
  rebuild_chain_anchor(restarted);
  EXPECT_EQ(restart_log.texts(),
            std::vector<std::string>{"Fork-choice tree seeded: 1 block(s), canonical height 0"});
  governance::GovernanceLedger loaded;
  governance::load_governance_ledger(loaded, &*restarted.store);
  EXPECT_EQ(loaded, governance::GovernanceLedger{});
}

TEST_F(ForcedReset, AFailedWriteLeavesTheWholeStoreAsItWas) {
  storage::testing::FaultyEnv faulty;
  NodeRuntime runtime = make_runtime();
  {
    auto store =
        storage::open_storage_in_env(storage::StorageConfig{dir.string(), 8}, faulty.env.get());
    ASSERT_TRUE(store.has_value());
    put_blocks(*store, chain);
    auto state = storage::load_chain_state(*store);
    ASSERT_TRUE(state.has_value());
    runtime.store = *store;
    runtime.chain_state = std::move(*state);
  }
  runtime.chain_state->height = 20;
  rebuild_chain_anchor(runtime);
  fill_ledgers(runtime);

  faulty.fs->fail_writes = true;
  fixtures::LogCapture log({runtime_logger()});
  reset_chain_to_genesis(runtime);
  faulty.fs->fail_writes = false;
  const auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to clear forked chain storage: ")) << warnings[0];
  // The node stays on the chain it had, with the ledgers that belong to it.
  EXPECT_EQ(runtime.height, 20u);
  EXPECT_EQ(runtime.block_tree->size(), chain.size());
  EXPECT_TRUE(runtime.snapshot_node);
  EXPECT_EQ(runtime.rewards.burned_total, 77u);
  EXPECT_FALSE(runtime.governance.proposals.empty());

  // Neither the chain nor any ledger key went: a restart finds the old chain with the ledgers
  // that belong to it, never the old ledgers over a cleared chain.
  const storage::Storage& store = *runtime.store;
  EXPECT_EQ(store.scan_keys(storage::kBlocksTree)->size(), chain.size());
  EXPECT_FALSE(store.scan_keys(storage::kSnapshotTree)->empty());
  for (std::string_view key : chain_state_keys) {
    EXPECT_TRUE(has_key(store, storage::kChainStateTree, key)) << key;
  }
  EXPECT_TRUE(has_key(store, storage::kGovernanceTree, governance::kLedgerKey));
  EXPECT_EQ(runtime.chain_state->height, 20u);
  runtime.chain_state.reset();
  runtime.store.reset();
}

}  // namespace
}  // namespace orvane::node
