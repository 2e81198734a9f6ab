// Work proofs that blocks carry: a copy of a block that a relay changed never takes the block's
// place, every node that holds a block holds the same proofs for it, and the scores they give
// come back after a restart.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec/codec.h"
#include "core/crypto/keys.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "node/runtime/network_blocks.h"
#include "runtime_chain_fixture.h"

namespace orvane::node {
namespace {

using testing::block_after;
using testing::blocks_after;
using testing::chain_proposer;
using Activity = core::ZelvanceActivity;

// A proof of work for the participant whose payload is the public key of test key `seed`: a fresh
// key pair proves for "its" participant.
core::ZelvanceProof signed_proof(std::uint8_t seed, Activity activity = Activity::ContractAudit,
                                 std::uint32_t quality = 9000) {
  const fixtures::TestKey key = fixtures::test_key(seed);
  core::ZelvanceProof proof;
  proof.activity_type = activity;
  proof.participant = core::Address::account_from_payload(key.public_key());
  proof.quality_score = quality;
  core::Bytes message(key.public_key().begin(), key.public_key().end());
  core::Writer(message).u32(quality);
  const core::Signature signature = core::sign_message(key.keypair.secret, message);
  proof.proof_data.assign(signature.begin(), signature.end());
  return proof;
}

// `block` carrying `proofs` under their root, sealed again by the proposer.
core::Block with_proofs(core::Block block, std::vector<core::ZelvanceProof> proofs) {
  block.zelvance_proofs = std::move(proofs);
  fixtures::seal(block, chain_proposer());
  return block;
}

BlockOutcome feed(NodeRuntime& runtime, const core::Block& block,
                  std::string_view peer = "peer-a") {
  return handle_network_block(runtime, block, peer).outcome;
}

TEST(RelayedCopies, ABadCopyOfASideBlockDoesNotKeepTheNodeOffTheHeaviestChain) {
  struct Case {
    const char* name;
    std::vector<core::ZelvanceProof> proofs;  // what the genuine side block carries
    std::function<void(core::Block&)> spoil;  // the relay's change, under the same hash
    bool attestations_counted = false;        // two active roster slots
  };
  const std::vector<Case> cases{
      {"a bad proof added under the zero root",
       {},
       [](core::Block& b) {
         b.zelvance_proofs.push_back(signed_proof(7));
         b.zelvance_proofs.back().proof_data[0] ^= 1;
       }},
      {"a good proof added under the zero root",
       {},
       [](core::Block& b) { b.zelvance_proofs.push_back(signed_proof(7)); }},
      {"a proof flipped under the block's root",
       {signed_proof(7)},
       [](core::Block& b) { b.zelvance_proofs.front().proof_data[0] ^= 1; }},
      {"an attestation that does not count",
       {},
       [](core::Block& b) {
         const fixtures::TestKey attester = fixtures::test_key(8);
         b.attestations.push_back(core::Attestation{attester.address, core::Bytes(64, 0x3C),
                                                    b.header.timestamp, attester.public_key()});
       },
       true},
  };
  for (const Case& c : cases) {
    NodeRuntime runtime = testing::runtime_on(testing::fresh_test_dir("rt-relayed-copy"));
    if (c.attestations_counted) {
      // A second active slot makes blocks that carry attestations need a quorum of them; the
      // static set keeps the proposer the one candidate.
      runtime.consensus.set_validators({consensus::Participant{chain_proposer().address, 1}});
      runtime.consensus.scored_validators.push_back(
          consensus::ValidatorSlot{10000, 0, fixtures::test_key(8).address, true});
      runtime.genesis_consensus = runtime.consensus.clone();
    }
    const core::Block genesis = core::Block::genesis();
    const std::vector<core::Block> main = blocks_after(genesis, 3, 5);
    for (const core::Block& block : main) ASSERT_EQ(feed(runtime, block), BlockOutcome::applied);

    const core::Block side2 = with_proofs(block_after(main[0], {}, 7), c.proofs);
    const core::Block side3 = block_after(side2);
    const core::Block side4 = block_after(side3);
    const core::Block bad = [&] {
      core::Block copy = side2;
      c.spoil(copy);
      return copy;
    }();
    ASSERT_EQ(bad.header.hash(), side2.header.hash()) << c.name;

    // The bad copy first, with the branch built on it, then the genuine one and the branch again.
    for (const core::Block* block : {&bad, &side3, &side4, &side2, &side3, &side4}) {
      (void)feed(runtime, *block, block == &bad ? "relay" : "proposer");
    }
    EXPECT_EQ(runtime.height, 4u) << c.name;
    EXPECT_EQ(runtime.tip_hash, side4.header.hash()) << c.name;
    const auto stored = runtime.chain_state->get_block(2);
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(*stored, side2) << c.name;
  }
}

TEST(RelayedCopies, TwoRelaysOfOneBlockGiveOneState) {
  struct Case {
    const char* name;
    std::vector<core::ZelvanceProof> proofs;   // what the genuine block carries
    std::vector<core::ZelvanceProof> relayed;  // what the relay's copy carries instead
  };
  const std::vector<Case> cases{
      {"proofs added under the zero root", {}, {signed_proof(7), signed_proof(9)}},
      {"other proofs under the block's root", {signed_proof(7)}, {signed_proof(9)}},
      {"the block's proofs dropped", {signed_proof(7), signed_proof(9)}, {}},
  };
  for (const Case& c : cases) {
    NodeRuntime direct = testing::runtime_on(testing::fresh_test_dir("rt-relay-direct"));
    NodeRuntime relayed = testing::runtime_on(testing::fresh_test_dir("rt-relay-copy"));
    const core::Block first = with_proofs(block_after(core::Block::genesis()), c.proofs);
    core::Block copy = first;
    copy.zelvance_proofs = c.relayed;
    ASSERT_EQ(copy.header.hash(), first.header.hash()) << c.name;
    const core::Block second = block_after(first);

    ASSERT_EQ(feed(direct, first), BlockOutcome::applied) << c.name;
    EXPECT_EQ(feed(relayed, copy, "relay"), BlockOutcome::ignored) << c.name;
    EXPECT_EQ(feed(relayed, first), BlockOutcome::applied) << c.name;
    for (NodeRuntime* runtime : {&direct, &relayed}) {
      ASSERT_EQ(feed(*runtime, second), BlockOutcome::applied) << c.name;
    }
    EXPECT_EQ(relayed.tip_hash, direct.tip_hash) << c.name;
    EXPECT_EQ(relayed.chain_state->state_root, direct.chain_state->state_root) << c.name;
    EXPECT_EQ(relayed.consensus.participants, direct.consensus.participants) << c.name;
    EXPECT_EQ(relayed.chain_state->get_block(1), direct.chain_state->get_block(1)) << c.name;
  }
}

TEST(StoredProofs, ARestartKeepsTheScoresTheChainGave) {
  // Fourteen blocks, across the epoch transition at 11; some carry proofs.
  const std::vector<std::vector<core::ZelvanceProof>> proofs_by_height{
      {},
      {signed_proof(7, Activity::TxVerification, 9000)},
      {signed_proof(7, Activity::ContractAudit, 1000), signed_proof(9, Activity::BlockAttestation)},
      {},
      {signed_proof(9, Activity::ChallengeResponse, 7000), signed_proof(11, Activity::Governance)},
      {},
      {},
      {},
      {},
      {},
      {},
      {signed_proof(11, Activity::TxVerification, 6000)},
      {},
      {},
      {signed_proof(7, Activity::TxVerification, 6000)},
  };
  const auto dir = testing::fresh_test_dir("rt-restart-scores");
  std::optional<consensus::ConsensusEngine> before;
  {
    NodeRuntime runtime = testing::runtime_on(dir);
    core::Block parent = core::Block::genesis();
    for (std::size_t h = 1; h < proofs_by_height.size(); ++h) {
      const core::Block block = with_proofs(block_after(parent), proofs_by_height[h]);
      ASSERT_EQ(feed(runtime, block), BlockOutcome::applied) << h;
      parent = block;
    }
    ASSERT_EQ(runtime.height, 14u);
    before.emplace(runtime.consensus.clone());
  }
  ASSERT_EQ(before->participants.size(), 4u);  // the node's own and three workers
  NodeRuntime restarted = testing::runtime_on(dir);
  ASSERT_EQ(restarted.height, 14u);
  EXPECT_EQ(restarted.consensus.participants, before->participants);
  EXPECT_EQ(restarted.consensus.scored_validators, before->scored_validators);
  EXPECT_EQ(restarted.consensus.current_epoch, before->current_epoch);
}

}  // namespace
}  // namespace orvane::node
