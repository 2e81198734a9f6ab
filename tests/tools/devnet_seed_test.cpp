// The devnet seed: 99 blocks signed by the miner's key that the node's restore takes back, that a
// peer's consensus accepts one by one, and that a mining node extends with block 100; a second
// run that changes nothing; a directory of another miner refused.
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/engine.h"
#include "governance/governance_ledger.h"
#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "storage/chain_state.h"
#include "tests/tools/tools_fixture.h"
#include "tools/devnet_seed.h"
#include "tools/miner_key.h"

namespace orvane::tools {
namespace {

using testing::kSeedNow;
using testing::TestDir;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DevnetSeed, NinetyNineSignedBlocksThatTheNodeRestoresAcceptsAndExtends) {
  TestDir dir("seed-restore");
  const auto seeded = seed_devnet(dir.path, kSeedNow);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
  EXPECT_EQ(seeded->height, kSeedHeight);
  EXPECT_EQ(seeded->blocks_produced, kSeedHeight);

  const auto secret_path = dir.path / kMinerSecretFileName;
  EXPECT_EQ(testing::file_mode(secret_path), 0600u);
  const std::string secret_text = read_text(secret_path);
  ASSERT_EQ(secret_text.size(), 65u);
  EXPECT_EQ(secret_text.back(), '\n');
  const auto secret = read_secret_file(secret_path);
  ASSERT_TRUE(secret.has_value());
  const core::Address miner = account_of_secret(*secret);
  EXPECT_EQ(miner, seeded->miner);

  // The node's start-up restore, on a clock a minute after the seed.
  node::NodeRuntime runtime = testing::mining_runtime(miner, dir.path, kSeedNow + 60);
  EXPECT_EQ(node::restore_runtime(runtime), kSeedHeight);
  EXPECT_EQ(runtime.height, kSeedHeight);
  EXPECT_EQ(runtime.consensus.current_height, kSeedHeight);
  // The miner's lease, from block 1 on.
  EXPECT_EQ(runtime.consensus.registered_validators(),
            (std::vector<consensus::Participant>{{miner, 1}}));
  ASSERT_TRUE(runtime.consensus.validator_registry.contains(miner));
  EXPECT_EQ(runtime.consensus.validator_registry.at(miner).registered_at_height, 1u);

  // A peer syncing these blocks checks every header and applies every block from genesis, also
  // one that lists more validators than the miner: the miner's registration in block 1 names the
  // committee from then on.
  consensus::ConsensusEngine peer =
      consensus::ConsensusEngine::make(node::runtime_consensus_config());
  peer.set_validators(
      {{miner, 1},
       {core::address_from_public_key(core::keypair_from_seed(core::Bytes{1}).public_key), 1},
       {core::address_from_public_key(core::keypair_from_seed(core::Bytes{2}).public_key), 1}});
  storage::ChainState peer_state;
  core::Hash parent = core::Block::genesis().header.hash();
  std::uint64_t last_timestamp = 0;
  for (std::uint64_t height = 1; height <= kSeedHeight; ++height) {
    const auto block = runtime.chain_state->get_block(height);
    ASSERT_TRUE(block.has_value()) << height;
    const core::BlockHeader& header = block->header;
    EXPECT_EQ(header.parent_hash, parent) << height;
    EXPECT_GT(header.timestamp, last_timestamp) << height;
    EXPECT_LE(header.timestamp, kSeedNow) << height;
    EXPECT_EQ(header.proposer, miner);
    EXPECT_EQ(core::address_from_public_key(header.proposer_pubkey), miner);
    ASSERT_EQ(header.signature.size(), 64u) << height;
    core::Signature signature;
    std::copy(header.signature.begin(), header.signature.end(), signature.begin());
    EXPECT_TRUE(core::verify_signature(header.proposer_pubkey, header.signing_bytes(), signature))
        << height;

    const std::uint64_t stamp = header.timestamp;
    const consensus::BlockCommit commit = [&]() -> core::Result<core::DroppedSet> {
      auto applied = peer_state.apply_block(*block);
      if (!applied) return core::fail(applied.error());
      return applied->dropped;
    };
    const auto accepted = peer.validate_and_apply_block(*block, commit, [stamp] { return stamp; });
    EXPECT_TRUE(accepted.has_value()) << height << ": " << accepted.error().to_string();
    parent = header.hash();
    last_timestamp = stamp;
  }
  EXPECT_EQ(parent, runtime.tip_hash);
  EXPECT_EQ(peer_state.state_root, runtime.chain_state->state_root);

  // The node mines on from the restored tip once past its gate.
  runtime.set_signing_secret(*secret);
  runtime.production_gate_height = 100;
  testing::CountingSwitch views;
  const auto block = node::produce_block_step(runtime, views, node::no_views());
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->header.height, 100u);
  EXPECT_EQ(block->header.parent_hash, parent);
  EXPECT_EQ(runtime.height, 100u);
  EXPECT_EQ(views.reorgs, 0);
}

TEST(DevnetSeed, SecondRunOnASeededDirectoryChangesNothing) {
  TestDir dir("seed-twice");
  const auto first = seed_devnet(dir.path, kSeedNow);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::string secret_before = read_text(dir.path / kMinerSecretFileName);

  const auto second = seed_devnet(dir.path, kSeedNow + 3600);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->miner, first->miner);
  EXPECT_EQ(second->blocks_produced, 0u);
  EXPECT_EQ(second->height, kSeedHeight);
  EXPECT_EQ(read_text(dir.path / kMinerSecretFileName), secret_before);

  node::NodeRuntime runtime = testing::mining_runtime(first->miner, dir.path, kSeedNow + 3600);
  EXPECT_EQ(runtime.chain_state->max_stored_block_height(), kSeedHeight);
  const auto top = runtime.chain_state->get_block(kSeedHeight);
  ASSERT_TRUE(top.has_value());
  EXPECT_LE(top->header.timestamp, kSeedNow);
}

TEST(DevnetSeed, ValidatorsRegisteredInTheLastSeedBlock) {
  TestDir dir("seed-validators");
  const std::vector<core::SecretKey> validators = {core::keypair_from_seed(core::Bytes{21}).secret,
                                                   core::keypair_from_seed(core::Bytes{22}).secret};
  const auto seeded = seed_devnet(dir.path, kSeedNow, std::nullopt, validators);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();

  node::NodeRuntime runtime = testing::mining_runtime(seeded->miner, dir.path, kSeedNow + 60);
  ASSERT_EQ(node::restore_runtime(runtime), kSeedHeight);
  const auto& registry = runtime.consensus.validator_registry;
  ASSERT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry.at(seeded->miner).registered_at_height, 1u);
  for (const core::SecretKey& validator : validators) {
    const core::Address address = account_of_secret(validator);
    ASSERT_TRUE(registry.contains(address));
    EXPECT_EQ(registry.at(address).registered_at_height, kSeedHeight);
  }
  // Too young to stand yet: the miner alone is the committee of the next blocks.
  EXPECT_EQ(runtime.consensus.committee_candidates(kSeedHeight + 50).size(), 1u);
  EXPECT_EQ(runtime.consensus.committee_candidates(kSeedHeight + 100).size(), 3u);
}

// A development chain seeded with a proposal can be voted on from the first mined block.
TEST(DevnetSeed, AProposalInTheSeedChainIsOpenForVotingAtTheGate) {
  TestDir dir("seed-proposal");
  const auto seeded =
      seed_devnet(dir.path, kSeedNow, std::nullopt, {}, SeedProposal{"Seeded proposal"});
  ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
  ASSERT_EQ(seeded->height, kSeedHeight);

  node::NodeRuntime runtime = testing::mining_runtime(seeded->miner, dir.path, kSeedNow + 60);
  ASSERT_EQ(node::restore_runtime(runtime), kSeedHeight);
  const auto proposals = runtime.governance.sorted_proposals();
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(proposals[0].created_height, kSeedProposalHeight);
  EXPECT_EQ(proposals[0].proposer, seeded->miner);
  EXPECT_LE(proposals[0].created_height + governance::kVotingDelayBlocks, kSeedHeight + 1);
}

// A longer seed chain with validators ends just below their first turn: its last block lands one
// interval before `now`, the registrations of block 99 make the three of them the committee from
// the next block on, and a node that joins long after, listing all three, accepts every block
// from genesis, judged by the chain alone.
TEST(DevnetSeed, ALongerChainWithValidatorsEndsBelowTheirFirstTurnAndALateJoinerAcceptsIt) {
  TestDir dir("seed-longer");
  const std::vector<core::SecretKey> validators = {core::keypair_from_seed(core::Bytes{31}).secret,
                                                   core::keypair_from_seed(core::Bytes{32}).secret};
  const std::uint64_t top = kSeedValidatorsStandAt - 1;
  const auto seeded = seed_devnet(dir.path, kSeedNow, std::nullopt, validators, std::nullopt, top);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().to_string();
  EXPECT_EQ(seeded->height, top);
  EXPECT_EQ(seeded->blocks_produced, top);

  node::NodeRuntime runtime = testing::mining_runtime(seeded->miner, dir.path, kSeedNow + 60);
  ASSERT_EQ(node::restore_runtime(runtime), top);
  const auto last = runtime.chain_state->get_block(top);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->header.timestamp, kSeedNow - kSeedBlockSeconds);
  EXPECT_EQ(runtime.consensus.committee_candidates(top).size(), 1u);
  EXPECT_EQ(runtime.consensus.committee_candidates(top + 1).size(), 3u);

  std::vector<consensus::Participant> listed = {{seeded->miner, 1}};
  for (const core::SecretKey& validator : validators)
    listed.push_back({account_of_secret(validator), 1});
  consensus::ConsensusEngine joiner =
      consensus::ConsensusEngine::make(node::runtime_consensus_config());
  joiner.set_validators(listed);
  storage::ChainState joiner_state;
  const std::uint64_t joined_at = kSeedNow + 3600;
  for (std::uint64_t height = 1; height <= top; ++height) {
    const auto block = runtime.chain_state->get_block(height);
    ASSERT_TRUE(block.has_value()) << height;
    const consensus::BlockCommit commit = [&]() -> core::Result<core::DroppedSet> {
      auto applied = joiner_state.apply_block(*block);
      if (!applied) return core::fail(applied.error());
      return applied->dropped;
    };
    const auto accepted = joiner.validate_and_apply_block(*block, commit, [] { return joined_at; });
    ASSERT_TRUE(accepted.has_value()) << height << ": " << accepted.error().to_string();
  }
  EXPECT_EQ(joiner_state.state_root, runtime.chain_state->state_root);
}

// Heights the seed cannot make are refused before anything is written.
TEST(DevnetSeed, AHeightBelowTheGateOrAtTheValidatorsTurnIsRefused) {
  const std::vector<core::SecretKey> validators = {core::keypair_from_seed(core::Bytes{41}).secret};
  struct Case {
    std::uint64_t height;
    bool with_validators;
  };
  for (const Case c : {Case{kSeedHeight - 1, false}, Case{kSeedValidatorsStandAt, true},
                       Case{kSeedValidatorsStandAt + 50, true}}) {
    TestDir dir("seed-refused");
    const auto refused =
        seed_devnet(dir.path, kSeedNow, std::nullopt,
                    c.with_validators ? std::span<const core::SecretKey>(validators)
                                      : std::span<const core::SecretKey>(),
                    std::nullopt, c.height);
    EXPECT_FALSE(refused.has_value()) << c.height;
    EXPECT_FALSE(std::filesystem::exists(dir.path)) << c.height;
  }
  // Without validators the miner alone may go on past their turn.
  TestDir dir("seed-alone");
  const auto alone =
      seed_devnet(dir.path, kSeedNow, std::nullopt, {}, std::nullopt, kSeedValidatorsStandAt + 1);
  ASSERT_TRUE(alone.has_value()) << alone.error().to_string();
  EXPECT_EQ(alone->height, kSeedValidatorsStandAt + 1);
}

TEST(DevnetSeed, DirectoryOfAnotherMinerIsRefused) {
  TestDir dir("seed-other");
  ASSERT_TRUE(seed_devnet(dir.path, kSeedNow).has_value());
  // Another key in the secret file: its owner did not make these blocks.
  const core::Keypair other = core::keypair_from_seed(core::Bytes{1, 2, 3});
  std::filesystem::remove(dir.path / kMinerSecretFileName);
  std::ofstream(dir.path / kMinerSecretFileName) << core::to_hex(other.secret) << "\n";

  const auto refused = seed_devnet(dir.path, kSeedNow + 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("proposed by"), std::string::npos)
      << refused.error().to_string();
}

TEST(DevnetSeed, NonEmptyDirectoryWithoutADatabaseIsLeftAlone) {
  TestDir dir("seed-foreign");
  std::filesystem::create_directories(dir.path);
  std::ofstream(dir.path / "notes.txt") << "not a node\n";

  EXPECT_FALSE(seed_devnet(dir.path, kSeedNow).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path / kMinerSecretFileName));
}

}  // namespace
}  // namespace orvane::tools
