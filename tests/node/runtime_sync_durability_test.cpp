// How durable the blocks of a sync batch are: each block's commit, its ledgers with it, is
// gathered whole and the batch ends with one synced write of all of them, so once the feed
// returns a power loss takes nothing back, while a power loss or a kill inside the batch (or
// during its write) leaves the store where the batch began, which the node reopens and syncs on
// from. Blocks that arrive one by one stay synced one by one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/network_blocks.h"
#include "runtime_chain_fixture.h"
#include "storage/log.h"
#include "storage/power_loss.h"
#include "storage/startup_load.h"
#include "tools/state_digest.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

constexpr std::size_t kChainBlocks = 16;
constexpr std::size_t kBeforeBatch = 4;

std::string digest_of(const NodeRuntime& runtime) {
  return tools::format_digest(tools::digest_runtime(runtime));
}

struct SyncDurability : ::testing::Test {
  void SetUp() override {
    dir = fresh_test_dir("rt-sync-durable");
    chain = blocks_after(core::Block::genesis(), kChainBlocks);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A runtime like runtime_on's on a fresh store, the store written through the power-loss
  // file system.
  NodeRuntime runtime_over_power_loss() {
    NodeRuntime runtime = make_runtime();
    runtime.consensus.set_local_validator(chain_proposer().address,
                                          fixtures::vrf_key_of(chain_proposer().address));
    auto store = storage::open_storage_in_env(storage::StorageConfig{(dir / "db").string(), 8},
                                              power.env.get());
    EXPECT_TRUE(store) << store.error().to_string();
    auto state = storage::load_chain_state(*store);
    EXPECT_TRUE(state) << state.error().to_string();
    runtime.store = *store;
    runtime.chain_state = std::move(*state);
    rebuild_chain_anchor(runtime);
    return runtime;
  }

  // The runtime the node restarts as after a power loss at the moment `durable` was taken, with
  // `tail` more bytes of each file flushed by chance.
  NodeRuntime restarted_after_power_loss(const std::map<std::string, std::uint64_t>& durable,
                                         std::uint64_t tail = 0) {
    const auto image = dir / ("image-" + std::to_string(images++));
    storage::testing::copy_power_loss_image(*power.fs, durable, dir / "db", image, tail);
    return runtime_on(image);
  }

  // Bytes the store's files gained since `durable` was taken.
  std::uint64_t written_since(const std::map<std::string, std::uint64_t>& durable) const {
    std::uint64_t bytes = 0;
    for (const auto& [name, length] : power.fs->synced_lengths()) {
      const auto file = dir / "db" / name;
      if (!std::filesystem::exists(file)) continue;
      const auto it = durable.find(name);
      bytes += std::filesystem::file_size(file) - (it == durable.end() ? 0 : it->second);
    }
    return bytes;
  }

  std::vector<core::Block> slice(std::size_t first, std::size_t end) const {
    return {chain.begin() + static_cast<std::ptrdiff_t>(first),
            chain.begin() + static_cast<std::ptrdiff_t>(end)};
  }

  storage::testing::PowerLossEnv power;
  std::filesystem::path dir;
  std::vector<core::Block> chain;
  int images = 0;
};

TEST_F(SyncDurability, WhatTheFeedAndALiveBlockAppliedOutlivesAPowerLossAtOnce) {
  fixtures::LogCapture quiet({storage::state_log(), runtime_logger()}, spdlog::level::off);
  NodeRuntime node = runtime_over_power_loss();

  ASSERT_TRUE(feed_sync_batch(node, slice(0, kChainBlocks - 1), "peer"));
  ASSERT_EQ(node.height, kChainBlocks - 1);
  {
    NodeRuntime restarted = restarted_after_power_loss(power.fs->synced_lengths());
    EXPECT_EQ(restarted.height, kChainBlocks - 1)
        << "the batch was not synced before the feed returned";
    EXPECT_EQ(digest_of(restarted), digest_of(node));
  }

  // After the batch a block from a peer is synced on its own again.
  ASSERT_EQ(handle_network_block(node, chain.back(), "peer").outcome, BlockOutcome::applied);
  NodeRuntime restarted = restarted_after_power_loss(power.fs->synced_lengths());
  EXPECT_EQ(restarted.height, kChainBlocks) << "the live block was not synced";
  EXPECT_EQ(digest_of(restarted), digest_of(node));
}

TEST_F(SyncDurability, APowerLossInsideABatchReopensAtAWholeBlockAndTheNodeSyncsOnFromIt) {
  fixtures::LogCapture quiet({storage::state_log(), runtime_logger()}, spdlog::level::off);
  // The digests of a node that applied the chain block by block, at every height.
  std::map<std::uint64_t, std::string> followed;
  {
    const auto follower_dir = dir / "follower";
    NodeRuntime follower = runtime_on(follower_dir);
    followed[0] = digest_of(follower);
    for (const core::Block& block : chain) {
      ASSERT_EQ(handle_network_block(follower, block, "peer").outcome, BlockOutcome::applied);
      followed[follower.height] = digest_of(follower);
    }
  }

  NodeRuntime node = runtime_over_power_loss();
  ASSERT_TRUE(feed_sync_batch(node, slice(0, kBeforeBatch), "peer"));
  const std::map<std::string, std::uint64_t> before_batch = power.fs->synced_lengths();
  ASSERT_TRUE(feed_sync_batch(node, slice(kBeforeBatch, kChainBlocks), "peer"));
  ASSERT_EQ(node.height, kChainBlocks);
  const std::uint64_t batch_bytes = written_since(before_batch);
  ASSERT_GT(batch_bytes, 0u);

  // The power went (or the process was killed) while the batch was applied or written, with
  // none, some or all of its one write on the disk: the store holds none of the batch's blocks or
  // every one, each with its ledgers.
  struct Cut {
    std::uint64_t tail;
    std::uint64_t height;
  };
  const Cut cuts[] = {{0, kBeforeBatch},
                      {1, kBeforeBatch},
                      {batch_bytes / 3, kBeforeBatch},
                      {batch_bytes * 2 / 3, kBeforeBatch},
                      {batch_bytes - 1, kBeforeBatch},
                      {batch_bytes, kChainBlocks}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE("tail " + std::to_string(cut.tail) + " of " + std::to_string(batch_bytes));
    NodeRuntime restarted = restarted_after_power_loss(before_batch, cut.tail);
    EXPECT_EQ(restarted.height, cut.height);
    EXPECT_EQ(digest_of(restarted), followed[restarted.height])
        << "the store reopened at height " << restarted.height << " but not at that block's state";
    // The peer sends the batch again; what was lost is applied again.
    feed_sync_batch(restarted, slice(kBeforeBatch, kChainBlocks), "peer");
    EXPECT_EQ(restarted.height, kChainBlocks);
    EXPECT_EQ(digest_of(restarted), digest_of(node));
  }
}

}  // namespace
}  // namespace orvane::node
