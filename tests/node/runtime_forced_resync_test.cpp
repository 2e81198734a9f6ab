// The forced re-sync: after reset_chain_to_genesis a node holds what a first start on an empty
// store holds, and downloading the same chain again gives what a node that only followed it
// holds, the input-less transactions (delegation, registration, proposal) included.
#include <gtest/gtest.h>

#include <optional>

#include "fixtures/log_capture.h"
#include "node/runtime/chain_anchor.h"
#include "runtime_ledgers.h"
#include "storage/log.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

struct ForcedResync : ::testing::Test {
  void SetUp() override {
    dir_follower = fresh_test_dir("rt-resync-follower");
    dir_reset = fresh_test_dir("rt-resync-reset");
    dir_fresh = fresh_test_dir("rt-resync-fresh");
  }
  void TearDown() override {
    for (const auto& dir : {dir_follower, dir_reset, dir_fresh}) std::filesystem::remove_all(dir);
  }

  // The chain, built on the follower: transfers and a stake, then a proposal, a delegation and
  // the proposer's own validator registration, none of which spends an input.
  std::vector<core::Block> build_chain(NodeRuntime& follower) {
    ChainWriter w(follower);
    std::vector<core::Block> chain;
    const auto add = [&](std::vector<core::Transaction> txs) {
      chain.push_back(w.next(std::move(txs)));
      ChainWriter::push(follower, chain.back());
    };
    for (int i = 0; i < 3; ++i) add({});
    add({w.transfer(ledger_key(1), ledger_key(2).address, 400 * kCoin),
         w.stake(ledger_key(1), 1000 * kCoin), w.propose(ledger_key(1))});
    add({w.stake(ledger_key(2), 200 * kCoin), w.delegate(ledger_key(2), ledger_key(1).address),
         w.register_validator(ledger_key(1))});
    for (int i = 0; i < 3; ++i) add({});
    return chain;
  }

  std::filesystem::path dir_follower, dir_reset, dir_fresh;
};

TEST_F(ForcedResync, ResetIsAFreshStartAndTheSameChainGivesTheSameLedgers) {
  fixtures::LogCapture quiet({storage::state_log(), runtime_logger()}, spdlog::level::off);
  NodeRuntime follower = runtime_on(dir_follower);
  const std::vector<core::Block> chain = build_chain(follower);
  ASSERT_EQ(follower.governance.delegations.size(), 1u);
  ASSERT_EQ(follower.governance.proposals.size(), 1u);
  ASSERT_TRUE(follower.consensus.is_registered_validator(ledger_key(1).address));

  std::optional<NodeRuntime> reset(runtime_on(dir_reset));
  for (const core::Block& block : chain) ChainWriter::push(*reset, block);
  reset_chain_to_genesis(*reset);

  {
    SCOPED_TRACE("after the reset, against a first start on an empty store");
    NodeRuntime fresh = runtime_on(dir_fresh);
    expect_same_ledgers(*reset, fresh);
    EXPECT_EQ(reset->consensus.static_validators, fresh.consensus.static_validators);
    EXPECT_EQ(reset->consensus.local_address, fresh.consensus.local_address);
    EXPECT_EQ(reset->chain_state->block_heights, fresh.chain_state->block_heights);
    EXPECT_EQ(reset->block_tree->size(), 1u);
    EXPECT_TRUE(reset->ledger_checkpoints.empty());
  }

  for (const core::Block& block : chain) ChainWriter::push(*reset, block);
  {
    SCOPED_TRACE("after the same chain again, against the node that only followed it");
    expect_same_ledgers(*reset, follower);
    EXPECT_EQ(reset->governance.delegations.size(), 1u);
    EXPECT_TRUE(reset->consensus.is_registered_validator(ledger_key(1).address));
  }

  reset.reset();
  NodeRuntime restarted = runtime_on(dir_reset);
  SCOPED_TRACE("after a restart on the re-synced store");
  expect_same_ledgers(restarted, follower);
}

}  // namespace
}  // namespace orvane::node
