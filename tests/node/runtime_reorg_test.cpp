// Reorganisations that must not move: a winning branch whose proposer was not elected, and a
// store that refuses the writes of the switch, which leaves the old tip with the state, the
// engine and the store that match it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "fixtures/transactions.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/reorg.h"
#include "rpc/rpc_state.h"
#include "runtime_chain_fixture.h"
#include "storage/log.h"
#include "storage/storage_fixtures.h"

namespace orvane::node {
namespace {

using testing::block_after;
using testing::blocks_after;
using testing::kCoin;

const core::Block kGenesis = core::Block::genesis();

TEST(Reorg, WinningBranchWithAnUnelectedProposerIsRefused) {
  fixtures::LogCapture capture({testing::runtime_logger()});
  NodeRuntime runtime = testing::runtime_on(testing::fresh_test_dir("rt-reorg-leader"));
  // The proposer is the one static validator and the node itself another key, so that nobody
  // else may lead.
  const fixtures::TestKey local = fixtures::test_key(5);
  runtime.consensus.set_local_validator(local.address, fixtures::vrf_key_of(local.address));
  runtime.consensus.set_validators({consensus::Participant{testing::chain_proposer().address, 1}});
  const std::vector<core::Block> main = blocks_after(kGenesis, 2);
  for (const core::Block& block : main) {
    ASSERT_EQ(handle_network_block(runtime, block, "a").outcome, BlockOutcome::applied);
  }
  const fixtures::TestKey stranger = fixtures::test_key(9);
  const core::Block side1 = block_after(main[0], {}, 7, stranger.address, stranger);
  const core::Block side2 = block_after(side1, {}, 5, stranger.address, stranger);
  const core::Hash root = runtime.chain_state->state_root;
  const std::uint64_t engine_height = runtime.consensus.current_height;

  EXPECT_EQ(handle_network_block(runtime, side2, "b").outcome, BlockOutcome::orphaned);
  EXPECT_EQ(handle_network_block(runtime, side1, "b").outcome, BlockOutcome::orphaned);
  EXPECT_TRUE(capture.contains(spdlog::level::warn,
                               "Refusing reorg onto #3: a block on the winning branch failed "
                               "leader-election verification"));
  EXPECT_FALSE(runtime.block_tree->contains(side2.header.hash()));
  EXPECT_EQ(runtime.tip_hash, main[1].header.hash());
  EXPECT_EQ(runtime.chain_state->state_root, root);
  EXPECT_EQ(runtime.consensus.current_height, engine_height);
}

// A runtime whose store writes fail on demand.
struct FaultyNode {
  storage::testing::FaultyEnv env;
  std::filesystem::path dir = testing::fresh_test_dir("rt-reorg-faulty");
  NodeRuntime runtime = testing::make_runtime();

  FaultyNode() {
    runtime.consensus.set_local_validator(testing::chain_proposer().address,
                                          fixtures::vrf_key_of(testing::chain_proposer().address));
    storage::StorageConfig config;
    config.path = dir.string();
    EXPECT_TRUE(testing::attach_store_in_env(runtime, config, env.env.get()));
    if (runtime.store) runtime.rpc->set_database(*runtime.store);
  }
};

TEST(Reorg, StoreFailureKeepsTheOldTipAndItsState) {
  // The abandoned branch, of coinbases only or with a transfer, is undone in place under the
  // switch's journal; a failed write must leave the old tip with its state either way.
  for (const bool coinbase_only : {true, false}) {
    SCOPED_TRACE(coinbase_only ? "coinbases only" : "with a transfer");
    fixtures::LogCapture capture({testing::runtime_logger(), storage::state_log()});
    FaultyNode node;
    NodeRuntime& runtime = node.runtime;
    const core::Block first = block_after(kGenesis);
    ASSERT_EQ(handle_network_block(runtime, first, "a").outcome, BlockOutcome::applied);
    std::vector<core::Transaction> txs;
    if (!coinbase_only) {
      const core::Transaction& coinbase = first.transactions.front();
      txs.push_back(fixtures::signed_transfer(testing::chain_proposer(),
                                              core::TxInput{coinbase.hash(), 0, {}},
                                              fixtures::account(0x77), coinbase.outputs[0].amount));
    }
    const core::Block old_tip = block_after(first, txs);
    ASSERT_EQ(handle_network_block(runtime, old_tip, "a").outcome, BlockOutcome::applied);
    const std::vector<core::Block> side = blocks_after(first, 2, 7);

    const core::Hash root = runtime.chain_state->state_root;
    const auto utxos = runtime.chain_state->utxos;
    const auto engine = runtime.consensus.export_snapshot_state();
    const governance::StakeLedger stake = runtime.stake_ledger;
    node.env.fs->fail_writes = true;
    EXPECT_EQ(handle_network_block(runtime, side[0], "b").outcome,
              side[0].header.hash() < old_tip.header.hash() ? BlockOutcome::orphaned
                                                            : BlockOutcome::ignored);
    EXPECT_EQ(handle_network_block(runtime, side[1], "b").outcome, BlockOutcome::orphaned);
    EXPECT_EQ(runtime.tip_hash, old_tip.header.hash());
    EXPECT_EQ(runtime.height, 2u);
    EXPECT_EQ(runtime.chain_state->height, 2u);
    EXPECT_EQ(runtime.chain_state->state_root, root);
    EXPECT_TRUE(runtime.chain_state->utxos == utxos);
    EXPECT_EQ(runtime.consensus.export_snapshot_state(), engine);
    EXPECT_TRUE(runtime.stake_ledger == stake);
    EXPECT_EQ(runtime.rpc->chain_height->get(), 2u);
    EXPECT_FALSE(
        capture.contains(spdlog::level::info, "Fork-choice reorg: reverted 1 / applied 2"));

    // What the store holds is still the old chain.
    node.env.fs->fail_writes = false;
    auto stored = runtime.chain_state->read_block(2);
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->header.hash(), old_tip.header.hash());
  }
}

// The switch called directly names why it did not happen: a branch whose proposer was not elected
// is refused and leaves the tree, a store that refuses the switch's write leaves it unstored, and a
// branch that does switch says so.
TEST(Reorg, TheOutcomeNamesWhatBecameOfTheSwitch) {
  fixtures::LogCapture quiet({testing::runtime_logger(), storage::state_log()}, spdlog::level::off);
  const fixtures::TestKey stranger = fixtures::test_key(9);
  enum class Setup { kUnelectedProposer, kStoreRefuses, kNothingInTheWay };
  struct Case {
    Setup setup;
    ReorgOutcome outcome;
  };
  for (const Case& c : {Case{Setup::kUnelectedProposer, ReorgOutcome::kRefused},
                        Case{Setup::kStoreRefuses, ReorgOutcome::kNotStored},
                        Case{Setup::kNothingInTheWay, ReorgOutcome::kSwitched}}) {
    SCOPED_TRACE(static_cast<int>(c.setup));
    FaultyNode node;
    NodeRuntime& runtime = node.runtime;
    if (c.setup == Setup::kUnelectedProposer) {
      // The proposer is the one static validator and the node itself another key.
      const fixtures::TestKey local = fixtures::test_key(5);
      runtime.consensus.set_local_validator(local.address, fixtures::vrf_key_of(local.address));
      runtime.consensus.set_validators(
          {consensus::Participant{testing::chain_proposer().address, 1}});
    }
    const std::vector<core::Block> main = blocks_after(kGenesis, 2);
    for (const core::Block& block : main) {
      ASSERT_EQ(handle_network_block(runtime, block, "a").outcome, BlockOutcome::applied);
    }
    std::vector<core::Block> side;
    if (c.setup == Setup::kUnelectedProposer) {
      side.push_back(block_after(main[0], {}, 7, stranger.address, stranger));
      side.push_back(block_after(side[0], {}, 5, stranger.address, stranger));
    } else {
      side = blocks_after(main[0], 2, 7);
    }
    for (const core::Block& block : side) runtime.block_tree->insert_block(block);
    if (c.setup == Setup::kStoreRefuses) node.env.fs->fail_writes = true;

    EXPECT_EQ(reorg_to_tip(runtime, side[1].header.hash()), c.outcome);
    node.env.fs->fail_writes = false;
    const bool switched = c.outcome == ReorgOutcome::kSwitched;
    EXPECT_EQ(runtime.tip_hash, switched ? side[1].header.hash() : main[1].header.hash());
    EXPECT_EQ(runtime.height, switched ? 3u : 2u);
    EXPECT_EQ(runtime.block_tree->contains(side[1].header.hash()),
              c.outcome != ReorgOutcome::kRefused);
  }
}

}  // namespace
}  // namespace orvane::node
