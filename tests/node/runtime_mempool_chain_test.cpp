// The pool as the chain moves under it, on a runtime with a real store: a block that spends what
// an entry spends takes the entry out, and a reorganisation gives back the abandoned branch's
// transactions that the new tip still accepts.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/transactions.h"
#include "node/runtime/mempool.h"
#include "node/runtime/network_blocks.h"
#include "runtime_chain_fixture.h"

namespace orvane::node {
namespace {

using testing::block_after;
using testing::blocks_after;
using testing::chain_proposer;

const core::Block kGenesis = core::Block::genesis();

// The proposer's node share of a block's coinbase, output 0.
storage::OutPoint node_share(const core::Block& block) {
  return {block.transactions.front().hash(), 0};
}

core::Transaction spend(const storage::OutPoint& coins, std::uint8_t to, std::uint64_t nonce) {
  return fixtures::signed_transfer(chain_proposer(), {coins.first, coins.second, {}},
                                   fixtures::account(to), core::Amount{testing::kCoin}, nonce);
}

std::vector<core::Hash> pending_ids(const NodeRuntime& runtime) {
  std::vector<core::Hash> ids;
  for (const MempoolEntry& entry : runtime.mempool) ids.push_back(entry.tx_hash);
  return ids;
}

TEST(MempoolOnTheChain, ABlockSpendingAPendingInputTakesTheEntryOut) {
  NodeRuntime runtime = testing::runtime_on(testing::fresh_test_dir("rt-pool-spent"));
  const core::Block first = block_after(kGenesis);
  ASSERT_EQ(handle_network_block(runtime, first, "a").outcome, BlockOutcome::applied);
  const core::Transaction pending = spend(node_share(first), 0x71, 1);
  const core::Transaction other = spend(node_share(first), 0x72, 2);
  ASSERT_EQ(add_to_mempool(runtime, pending), MempoolVerdict::Admitted);

  // Another spend of the same output is mined: the pending one can never apply now.
  const core::Block second = block_after(first, {other});
  ASSERT_EQ(handle_network_block(runtime, second, "a").outcome, BlockOutcome::applied);
  ASSERT_FALSE(runtime.chain_state->utxos.contains(node_share(first)));
  EXPECT_TRUE(runtime.mempool.empty());
}

TEST(MempoolOnTheChain, AReorganisationGivesBackTheAbandonedBranchsTransactions) {
  NodeRuntime runtime = testing::runtime_on(testing::fresh_test_dir("rt-pool-reorg"));
  const core::Block first = block_after(kGenesis);
  ASSERT_EQ(handle_network_block(runtime, first, "a").outcome, BlockOutcome::applied);
  const core::Transaction abandoned = spend(node_share(first), 0x71, 1);
  // Carried by both branches: the winner applies it, so it does not come back.
  const core::Transaction on_both = fixtures::signed_by(
      [] {
        core::Transaction vote =
            core::Transaction::make(fixtures::fixed_clock())
                .with_type(core::TransactionType::GovernanceVote{core::Bytes(33, 4)});
        vote.sender = chain_proposer().address;
        return vote;
      }(),
      chain_proposer());
  const core::Block old_tip = block_after(first, {abandoned, on_both});
  ASSERT_EQ(handle_network_block(runtime, old_tip, "a").outcome, BlockOutcome::applied);
  ASSERT_TRUE(runtime.mempool.empty());

  const core::Block side1 = block_after(first, {on_both}, 7);
  const core::Block side2 = block_after(side1);
  (void)handle_network_block(runtime, side1, "b");  // a tie at height 2, either way
  ASSERT_EQ(handle_network_block(runtime, side2, "b").outcome, BlockOutcome::applied);
  ASSERT_EQ(runtime.tip_hash, side2.header.hash());

  EXPECT_EQ(pending_ids(runtime), std::vector<core::Hash>{abandoned.hash()});
  ASSERT_TRUE(runtime.chain_state->utxos.contains(node_share(first)));
  EXPECT_FALSE(runtime.chain_state->utxos.at(node_share(first)).spent);
}

}  // namespace
}  // namespace orvane::node
