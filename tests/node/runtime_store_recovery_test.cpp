// A store that refuses writes stops production; once it takes writes again production resumes on
// the next step, without a restart, and the store holds what memory holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>

#include "fixtures/log_capture.h"
#include "fixtures/wait.h"
#include "node/daemon/chain_restore.h"
#include "node/production/detail/log.h"
#include "node/production/runtime_host.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/stake_upkeep.h"
#include "node/runtime/store_recovery.h"
#include "runtime_chain_fixture.h"
#include "storage/log.h"
#include "storage/storage_fixtures.h"

namespace orvane::node {
namespace {

struct NoSwitch final : ForkSwitch {
  void reorg_to_tip(NodeRuntime&, const core::Hash&) override {}
};

// A producing node on a store whose writes fail on demand; its clock moves 5 s per step.
struct ProducerOnFaultyStore {
  storage::testing::FaultyEnv env;
  std::filesystem::path dir = testing::fresh_test_dir("rt-store-recovery");
  std::uint64_t now = fixtures::kFixedNow;
  NodeRuntime runtime =
      NodeRuntime::make(testing::chain_proposer().address, [this] { return now; });
  NoSwitch no_switch;

  ProducerOnFaultyStore() {
    const fixtures::TestKey& miner = testing::chain_proposer();
    runtime.consensus.set_local_validator(miner.address, fixtures::vrf_key_of(miner.address));
    runtime.set_signing_secret(miner.keypair.secret);
    runtime.mining_enabled = true;
    runtime.production_gate_height = 0;
    storage::StorageConfig config;
    config.path = dir.string();
    EXPECT_TRUE(testing::attach_store_in_env(runtime, config, env.env.get()));
  }
  ~ProducerOnFaultyStore() {
    runtime.chain_state.reset();
    runtime.store.reset();
    std::filesystem::remove_all(dir);
  }

  std::optional<core::Block> step() {
    now += 5;
    if (!runtime.store_healthy()) (void)retry_store_writes(runtime);
    return produce_block_step(runtime, no_switch, no_views());
  }
};

TEST(StoreRecovery, ProductionStopsWhileTheStoreRefusesAndResumesOnceItWrites) {
  fixtures::LogCapture capture({testing::runtime_logger(), detail::production_log()});
  ProducerOnFaultyStore node;
  ASSERT_TRUE(node.step().has_value());
  ASSERT_EQ(node.runtime.height, 1u);

  // The disk fills up.
  node.env.fs->no_space = true;
  node.env.fs->fail_writes = true;
  EXPECT_FALSE(node.step().has_value());
  EXPECT_FALSE(node.runtime.store_healthy());
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.level == spdlog::level::err &&
           line.text.starts_with("Block production: store write failed: ") &&
           line.text.ends_with("; block production stops until a store write succeeds again");
  }));
  // Still refused on the next passes: each one asks the store again and is told no.
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(node.step().has_value());
  EXPECT_EQ(node.runtime.height, 1u);
  EXPECT_TRUE(capture.contains(
      spdlog::level::warn, "Skipping block production at height 2: " + *node.runtime.store_fault));

  node.env.fs->fail_writes = false;
  const std::string fault = *node.runtime.store_fault;
  // The space is back: the database recovers within seconds, and the first step after it
  // produces.
  std::optional<core::Block> resumed;
  ASSERT_TRUE(fixtures::wait_until([&] { return (resumed = node.step()).has_value(); },
                                   std::chrono::seconds(30), std::chrono::milliseconds(50)));
  EXPECT_EQ(resumed->header.height, 2u);
  EXPECT_TRUE(node.runtime.store_healthy());
  EXPECT_TRUE(capture.contains(spdlog::level::info, "Store writes succeed again (after \"" + fault +
                                                        "\"); block production resumes"));
  // What was produced after the fault is stored: a restart would find it.
  ASSERT_TRUE(node.runtime.chain_state->get_block(2).has_value());
  EXPECT_EQ(node.runtime.chain_state->get_block(2)->header.hash(), resumed->header.hash());
}

TEST(StoreRecovery, AFaultThatLeftTheStoreOnAnotherChainIsNotRetried) {
  ProducerOnFaultyStore node;
  ASSERT_TRUE(node.step().has_value());
  node.runtime.note_store_failure("Reorg", core::CoreError::storage_error("Write error: io"),
                                  false);
  EXPECT_FALSE(retry_store_writes(node.runtime));
  EXPECT_FALSE(node.step().has_value());
  EXPECT_EQ(node.runtime.height, 1u);
  // A mendable failure after it does not make it mendable.
  node.runtime.note_store_failure("Block #2", core::CoreError::storage_error("later"));
  EXPECT_FALSE(retry_store_writes(node.runtime));
  EXPECT_EQ(*node.runtime.store_fault, "Reorg: Storage error: Write error: io");
}

// The writes beside a block's own (a marker, the removal of keys nothing reads) fail as the block's
// would: the node stops producing, and a later write that gets through lets it go on.
TEST(StoreRecovery, AWriteBesideTheBlocksThatFailsIsAStoreFailureToo) {
  fixtures::LogCapture quiet({testing::runtime_logger(), storage::state_log()}, spdlog::level::off);
  struct Case {
    std::string_view context;
    std::function<void(NodeRuntime&)> write;
  };
  const Case cases[] = {
      {"Clearing the snapshot marker",
       [](NodeRuntime& runtime) {
         EXPECT_TRUE(restore_chain_at_start(runtime, ChainRestoreOptions{true, std::nullopt}));
       }},
      {"Removing the obsolete staking keys",
       [](NodeRuntime& runtime) {
         // The ledger stands at the block's parent, so the block is folded, not rebuilt through.
         const core::Block block = testing::blocks_after(core::Block::genesis(), 1).front();
         runtime.stake_ledger.height = 0;
         runtime.stake_ledger.tip = block.header.parent_hash;
         runtime.stake_ledger.dirty = false;
         EXPECT_TRUE(update_stake_ledger_after_block(runtime, block, {}).advanced);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    ProducerOnFaultyStore node;
    node.env.fs->no_space = true;
    node.env.fs->fail_writes = true;
    c.write(node.runtime);
    ASSERT_FALSE(node.runtime.store_healthy());
    EXPECT_TRUE(node.runtime.store_fault->starts_with(std::string(c.context) + ": "))
        << *node.runtime.store_fault;
    EXPECT_FALSE(node.step().has_value());

    node.env.fs->fail_writes = false;
    ASSERT_TRUE(fixtures::wait_until([&] { return retry_store_writes(node.runtime); },
                                     std::chrono::seconds(30), std::chrono::milliseconds(50)));
  }
}

// A sync batch whose one write fails: memory went on with the blocks, the store kept them held.
// The node stops producing, and once the disk is back the retry writes them, so the store holds
// what memory holds and a restart finds the whole batch.
TEST(StoreRecovery, ASyncBatchWhoseWriteFailedLandsWithTheRetry) {
  fixtures::LogCapture quiet({testing::runtime_logger(), storage::state_log()}, spdlog::level::off);
  storage::testing::FaultyEnv env;
  const std::filesystem::path dir = testing::fresh_test_dir("rt-sync-batch-recovery");
  constexpr std::size_t kBatch = 6;
  {
    NodeRuntime node = testing::make_runtime();
    node.consensus.set_local_validator(testing::chain_proposer().address,
                                       fixtures::vrf_key_of(testing::chain_proposer().address));
    ASSERT_TRUE(
        testing::attach_store_in_env(node, storage::StorageConfig{dir.string(), 8}, env.env.get()));
    rebuild_chain_anchor(node);
    const std::vector<core::Block> chain = testing::blocks_after(core::Block::genesis(), kBatch);

    env.fs->no_space = true;
    env.fs->fail_writes = true;
    EXPECT_TRUE(feed_sync_batch(node, chain, "peer"));
    EXPECT_EQ(node.height, kBatch);
    ASSERT_FALSE(node.store_healthy());
    EXPECT_TRUE(node.store_fault->starts_with("Chain sync: ")) << *node.store_fault;
    EXPECT_FALSE(retry_store_writes(node));

    env.fs->fail_writes = false;
    ASSERT_TRUE(fixtures::wait_until([&] { return retry_store_writes(node); },
                                     std::chrono::seconds(30), std::chrono::milliseconds(50)));
    EXPECT_TRUE(node.store_healthy());
  }
  NodeRuntime restarted = testing::runtime_on(dir);
  EXPECT_EQ(restarted.height, kBatch);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::node
