/*
 * Checks the judge that answers the stake ledger's evidence questions from a real consensus
 * engine. The first test asks it directly; the second hands it to fold_stake_ledger and then
 * carries the returned slashes into the engine, where the offense and the ban show up. The last
 * sends a signed report with forged headers down the same path and expects the ledger to stay as
 * it was. Stakes are put into the vault by hand, so no Stake transaction has to come first.
 */
#include "governance/slash_engine.h"

#include <gtest/gtest.h>

#include "consensus/election.h"
#include "core/crypto/vrf.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/transactions.h"
#include "staking_fixtures.h"

namespace orvane::governance {
namespace {

using core::SlashOffense;
using testing::kCoin;

// Two sealed, different blocks of one proposer at one height.
core::SlashEvidencePayload double_sign_by(const fixtures::TestKey& key) {
  core::Block a;
  a.header.height = 30;
  a.header.parent_hash = fixtures::filled_hash(0x31);
  a.header.timestamp = 1'750'000'000;
  // The copy and the timestamp change both come before sealing, so each seal is made over its
  // block's final header and the pair differs in content, not just in signature.
  core::Block b = a;
  b.header.timestamp += 1;
  fixtures::seal(a, key);
  fixtures::seal(b, key);
  return core::SlashEvidencePayload{key.address, SlashOffense::DoubleSign, a.header, b.header};
}

TEST(EngineEvidenceJudge, AnswersWithTheEnginesRules) {
  consensus::ConsensusEngine engine =
      consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  const fixtures::TestKey key = fixtures::test_key(7);
  engine.register_validator(key.address, 50, 0);
  const EngineEvidenceJudge judge(engine);

  // The registration holds through height 49 and has lapsed from 50 on, so the boundary height
  // counts as lapsed. An address that was never registered is lapsed even at height 0.
  EXPECT_FALSE(judge.registration_lapsed(key.address, 49));
  EXPECT_TRUE(judge.registration_lapsed(key.address, 50));
  EXPECT_TRUE(judge.registration_lapsed(fixtures::account(9), 0));

  const core::SlashEvidencePayload evidence = double_sign_by(key);
  EXPECT_TRUE(judge.verify_slash_evidence(evidence));
  EXPECT_EQ(judge.evidence_id(evidence), consensus::SlashEvidence::evidence_id(evidence));
  EXPECT_FALSE(judge.evidence_id(evidence).is_zero());

  // A correctly sealed header paired with itself is still one block, so it proves no double sign.
  core::SlashEvidencePayload same_header = evidence;
  same_header.header_b = same_header.header_a;
  EXPECT_FALSE(judge.verify_slash_evidence(same_header));
}

TEST(EngineEvidenceJudge, FoldSlashesOnRealEvidenceAndTheEngineRecordsIt) {
  consensus::ConsensusEngine engine =
      consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  const fixtures::TestKey key = fixtures::test_key(7);
  const core::Address reporter = fixtures::account(0x21);
  StakeLedger ledger;
  ASSERT_TRUE(ledger.vault.add_stake(key.address, 100 * kCoin, 0, 0));

  core::Transaction report =
      core::Transaction::make(fixtures::fixed_clock())
          .with_type(core::TransactionType::SlashEvidence{double_sign_by(key)});
  report.sender = reporter;
  core::Block block;
  block.header.height = 31;
  block.transactions.push_back(report);

  const EngineEvidenceJudge judge(engine);
  // The null fields are the output map and the delegations; a block holding one evidence
  // transaction is judged without either.
  auto slashes = fold_stake_ledger(ledger, block, {}, StakeFoldEnv{nullptr, &judge, nullptr});
  ASSERT_EQ(slashes.size(), 1u);
  EXPECT_EQ(slashes[0].slashed, 100 * kCoin);
  EXPECT_EQ(slashes[0].reporter, reporter);

  // The fold reports slashes through its return value; the engine learns of them by this separate
  // call.
  record_slash_offenses(engine, slashes);
  ASSERT_EQ(engine.offense_log.size(), 1u);
  EXPECT_EQ(engine.offense_log[0].offender, key.address);
  EXPECT_EQ(engine.banned_until.count(key.address), 1u);
}

// Two genesis-height headers naming the staker, made by a stranger who holds no key of it: the
// VRF proof comes from the key every node derives from the staker's address, and no signature.
core::SlashEvidencePayload forged_at_genesis(const core::Address& victim, SlashOffense offense) {
  core::BlockHeader a;
  a.version = 1;
  a.parent_hash = fixtures::filled_hash(0x31);
  a.timestamp = 1;
  a.proposer = victim;
  const core::VrfOutput vrf =
      core::vrf_prove(fixtures::vrf_key_of(victim).secret, consensus::epoch_vrf_input(0).span());
  a.vrf_proof.public_key = core::Bytes(vrf.public_key.begin(), vrf.public_key.end());
  a.vrf_proof.proof = vrf.proof;
  a.vrf_proof.output = vrf.output.bytes;
  core::BlockHeader b = a;
  // Only the timestamp moves. The copied proof fits both headers because it is made from the epoch
  // input, not from the header's contents.
  b.timestamp = 2;
  return core::SlashEvidencePayload{victim, offense, a, b};
}

TEST(EngineEvidenceJudge, ForgedGenesisHeightEvidenceSlashesNothing) {
  consensus::ConsensusEngine engine =
      consensus::ConsensusEngine::make(consensus::ConsensusConfig{});
  const fixtures::TestKey victim = fixtures::test_key(7);
  const fixtures::TestKey stranger = fixtures::test_key(8);
  const EngineEvidenceJudge judge(engine);

  for (const SlashOffense offense : {SlashOffense::DoubleSign, SlashOffense::ForkAttack}) {
    StakeLedger ledger;
    ASSERT_TRUE(ledger.vault.add_stake(victim.address, 100 * kCoin, 0, 0));
    core::Transaction report = core::Transaction::make(fixtures::fixed_clock())
                                   .with_type(core::TransactionType::SlashEvidence{
                                       forged_at_genesis(victim.address, offense)});
    report.sender = stranger.address;
    // The stranger signs the report with its own key, which leaves the evidence inside as the only
    // forged part.
    report = fixtures::signed_by(report, stranger);
    core::Block block;
    block.header.height = 31;
    block.transactions.push_back(report);

    const auto slashes =
        fold_stake_ledger(ledger, block, {}, StakeFoldEnv{nullptr, &judge, nullptr});
    EXPECT_TRUE(slashes.empty()) << offense_name(offense);
    // A refused report must leave all of these alone: 100 coins still staked, no debt and no
    // forfeit record.
    EXPECT_EQ(ledger.vault.staked_amount(victim.address), 100 * kCoin) << offense_name(offense);
    EXPECT_EQ(ledger.vault.outstanding_forfeit(victim.address), 0u) << offense_name(offense);
    EXPECT_TRUE(ledger.vault.forfeits_copy().empty()) << offense_name(offense);
  }
}

}  // namespace
}  // namespace orvane::governance
