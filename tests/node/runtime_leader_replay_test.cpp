// The leader check of a winning branch judges each block against the chain below it: the
// registrations and timestamps up to the fork, never what the abandoned branch wrote into the
// live engine. A node that saw the winning chain from genesis accepts it; so must a node that
// reorganises onto it.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "consensus/election.h"
#include "core/records/transaction_signing.h"
#include "fixtures/log_capture.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/validator_upkeep.h"
#include "runtime_chain_fixture.h"

namespace orvane::node {
namespace {

using testing::block_after;

const core::Block kGenesis = core::Block::genesis();

core::Transaction registration_of(const fixtures::TestKey& key) {
  core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
  tx.sender = key.address;
  tx =
      std::move(tx).with_type(core::TransactionType::RegisterValidatorLease{kValidatorLeaseBlocks});
  return core::signed_as_sender(std::move(tx), key.keypair.secret);
}

// Two further validators that, once registered beside the proposer, leave the proposer outside
// the primary slot of the blocks it makes in the first epoch: only the fallback timing could
// then admit its 5-second blocks.
std::pair<fixtures::TestKey, fixtures::TestKey> validators_displacing_the_proposer(
    const core::Block& by_proposer) {
  consensus::ConsensusEngine engine = consensus::ConsensusEngine::make(runtime_consensus_config());
  engine.last_block_vrf_output = by_proposer.header.vrf_proof.output;
  const core::Hash seed = engine.leader_seed(by_proposer.header.height + 1);
  for (std::uint8_t n = 2; n < 60; n += 2) {
    const fixtures::TestKey a = fixtures::test_key(n);
    const fixtures::TestKey b = fixtures::test_key(static_cast<std::uint8_t>(n + 1));
    std::vector<consensus::Participant> committee{
        {testing::chain_proposer().address, 1}, {a.address, 1}, {b.address, 1}};
    std::sort(committee.begin(), committee.end(),
              [](const auto& x, const auto& y) { return x.address < y.address; });
    const auto primary = consensus::primary_pick(committee, seed);
    if (primary && committee[*primary].address != testing::chain_proposer().address) return {a, b};
  }
  ADD_FAILURE() << "no pair of test keys displaces the proposer";
  return {fixtures::test_key(2), fixtures::test_key(3)};
}

// The node holds branch A, whose tip block registers two more validators; branch B forks just
// below it, carries no registrations and grows longer. On B the proposer stays the one live
// registration, the committee of every block; the live engine, though, already counts A's
// registrations.
TEST(LeaderReplay, AReorganisationJudgesTheWinningBranchByTheChainBelowTheFork) {
  fixtures::LogCapture capture({testing::runtime_logger()});
  const fixtures::TestKey& proposer = testing::chain_proposer();
  const core::Block first = block_after(kGenesis, {registration_of(proposer)});
  const auto [v2, v3] = validators_displacing_the_proposer(first);
  const std::vector<consensus::Participant> network{
      {proposer.address, 1}, {v2.address, 1}, {v3.address, 1}};

  std::vector<core::Block> common{first};
  for (int i = 0; i < 4; ++i) common.push_back(block_after(common.back()));
  const core::Block a_tip = block_after(common.back(), {registration_of(v2), registration_of(v3)});
  std::vector<core::Block> branch_b{block_after(common.back(), {}, 6)};
  for (int i = 0; i < 2; ++i) branch_b.push_back(block_after(branch_b.back()));

  // What a node that only ever saw branch B concludes.
  NodeRuntime fresh = testing::runtime_on(testing::fresh_test_dir("rt-leader-fresh"));
  fresh.consensus.set_validators(network);
  for (const core::Block& block : common) {
    ASSERT_EQ(handle_network_block(fresh, block, "a").outcome, BlockOutcome::applied);
  }
  for (const core::Block& block : branch_b) {
    ASSERT_EQ(handle_network_block(fresh, block, "b").outcome, BlockOutcome::applied)
        << "block " << block.header.height;
  }

  NodeRuntime node = testing::runtime_on(testing::fresh_test_dir("rt-leader-reorg"));
  node.consensus.set_validators(network);
  for (const core::Block& block : common) {
    ASSERT_EQ(handle_network_block(node, block, "a").outcome, BlockOutcome::applied);
  }
  ASSERT_EQ(handle_network_block(node, a_tip, "a").outcome, BlockOutcome::applied);
  ASSERT_EQ(node.consensus.validator_registry.size(), 3u);

  capture.clear();
  for (const core::Block& block : branch_b) (void)handle_network_block(node, block, "b");
  EXPECT_FALSE(capture.contains(spdlog::level::warn,
                                "Refusing reorg onto #7: a block on the winning branch failed "
                                "leader-election verification"));
  EXPECT_EQ(node.tip_hash, branch_b.back().header.hash());
  EXPECT_EQ(node.height, fresh.height);
  EXPECT_EQ(node.chain_state->state_root, fresh.chain_state->state_root);
  EXPECT_EQ(node.consensus.validator_registry, fresh.consensus.validator_registry);
}

}  // namespace
}  // namespace orvane::node
