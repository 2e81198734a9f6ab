// The mining gate with its reason texts, and the check of work proofs that peers send alone.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/keys.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "node/runtime/eligibility.h"
#include "runtime_fixture.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

// Checks when a node may mine and which reason text it reports, then how it handles a work proof
// that arrives outside a block. The gate tests set chain height, lag, catch-up time and bootstrap
// flags straight on a runtime and pass the clock reading as an argument, so the boundary seconds
// are exact. The proof tests sign a proof with a test key, hand it to the runtime and compare both
// the verdict and the captured log lines. Expected texts are matched whole, so a change of wording
// fails here too.
constexpr std::uint64_t kNow = 1'750'000'000;

// Rows sit on both sides of each threshold, and some satisfy two rules at once to pin their order.
// At height 45'000, 25 blocks behind and 61 s after catch-up, the lag is reported and not the
// remaining wait.
TEST(MiningEligibility, TheFirstRuleThatAppliesDecides) {
  struct Case {
    const char* name;
    std::uint64_t height;
    std::uint64_t caught_up_ago;  // seconds before kNow; kNever: not caught up
    std::uint64_t behind;
    bool bootstrap_turn;
    MiningEligibility expected;
  };
  // The largest value serves as the marker because 0 is a real case here: caught up in this very
  // second.
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  // From height 30'000 the wait is 900 s, so 61 s leaves 839 s, shown as 13m59s. Below that height
  // it is 120 s, and a lag of 500 does not block mining.
  const Case cases[] = {
      {"fresh chain", 0, kNever, 50, false, {true, "genesis candidate (no chain history)"}},
      {"mature, never caught up",
       45'000,
       kNever,
       0,
       false,
       {false, "need 0m0s stable after catch-up to mine"}},
      {"mature, 61 s after catch-up",
       45'000,
       61,
       0,
       false,
       {false, "need 13m59s stable after catch-up to mine"}},
      {"mature, 899 s after catch-up",
       30'000,
       899,
       19,
       false,
       {false, "need 0m1s stable after catch-up to mine"}},
      {"mature, 900 s after catch-up", 45'000, 900, 19, false, {true, "ready"}},
      {"mature but 20 behind", 45'000, 900, 20, false, {false, "network unstable or disconnected"}},
      {"mature, behind before the cool-down",
       45'000,
       61,
       25,
       false,
       {false, "network unstable or disconnected"}},
      {"young, never caught up",
       100,
       kNever,
       0,
       false,
       {false, "need 0s stable after catch-up to mine"}},
      {"young, 119 s after catch-up",
       100,
       119,
       0,
       false,
       {false, "need 1s stable after catch-up to mine"}},
      {"young, 120 s after catch-up", 29'999, 120, 500, false, {true, "bootstrap"}},
      {"young, caught up this second",
       100,
       0,
       0,
       false,
       {false, "need 120s stable after catch-up to mine"}},
      // Bootstrap mode on its turn wins even while far behind; the static validator set makes
      // the committee.
      {"bootstrap turn while behind", 45'000, kNever, 500, true, {true, "poz committee member"}},
      {"bootstrap turn at height 0", 0, kNever, 0, true, {true, "poz committee member"}},
  };
  for (const Case& c : cases) {
    NodeRuntime runtime = make_runtime();
    runtime.height = c.height;
    runtime.blocks_behind = c.behind;
    // A stored time of 0 means the node has not caught up, so the marker must be translated before
    // the subtraction.
    runtime.caught_up_at = c.caught_up_ago == kNever ? 0 : kNow - c.caught_up_ago;
    // The mode is on in every row, so rows without the turn also show that the mode alone grants
    // nothing.
    runtime.bootstrap_mode = true;
    runtime.bootstrap_turn = c.bootstrap_turn;
    // One validator keeps the committee from being empty; with none, a bootstrap turn would give
    // the leader text instead.
    runtime.consensus.set_validators({consensus::Participant{fixtures::account(0x99), 1}});
    EXPECT_EQ(mining_eligibility(runtime, kNow), c.expected) << c.name;
  }
}

TEST(MiningEligibility, BootstrapNeedsBothTheModeAndItsTurn) {
  NodeRuntime runtime = make_runtime();
  runtime.height = 45'000;
  runtime.bootstrap_turn = true;
  EXPECT_FALSE(mining_eligibility(runtime, kNow).eligible);
  runtime.bootstrap_mode = true;
  runtime.bootstrap_turn = false;
  // A catch-up stamped after the clock's reading counts as just caught up.
  runtime.caught_up_at = kNow + 30;
  // The full 15 minutes remain: the elapsed time counts as 0, where a plain unsigned subtraction
  // would wrap to a huge age and end the wait at once.
  EXPECT_EQ(mining_eligibility(runtime, kNow),
            (MiningEligibility{false, "need 15m0s stable after catch-up to mine"}));

  // No validator anywhere: the committee is empty and the node leads as the bootstrap leader;
  // at the highest height the next height cannot pass it.
  runtime.bootstrap_turn = true;
  runtime.consensus.scored_validators.clear();
  runtime.consensus.static_validators.clear();
  runtime.height = std::numeric_limits<std::uint64_t>::max();
  // Guards the premise: the leader text is expected only when no committee can be selected.
  ASSERT_TRUE(runtime.consensus.select_committee(runtime.height).empty());
  EXPECT_EQ(mining_eligibility(runtime, kNow),
            (MiningEligibility{true, "bootstrap leader (no competing chain observed)"}));
  // Only the validator set changes here, so the new reason comes from the committee alone.
  runtime.consensus.set_validators({consensus::Participant{fixtures::account(0x99), 1}});
  EXPECT_EQ(mining_eligibility(runtime, kNow), (MiningEligibility{true, "poz committee member"}));
}

// A proof signed by the participant, whose address payload is its public key.
core::ZelvanceProof signed_proof(std::uint8_t seed, std::uint32_t quality) {
  const fixtures::TestKey key = fixtures::test_key(seed);
  core::ZelvanceProof proof;
  proof.activity_type = core::ZelvanceActivity::ContractAudit;
  proof.participant = core::Address::account_from_payload(key.public_key());
  proof.quality_score = quality;
  // The signed message is the public key followed by the score, so the signature binds both.
  core::Bytes message(key.public_key().begin(), key.public_key().end());
  core::Writer(message).u32(quality);
  const core::Signature signature = core::sign_message(key.keypair.secret, message);
  proof.proof_data.assign(signature.begin(), signature.end());
  return proof;
}

TEST(ZelvanceProofs, QualityCapThenTheEngineDecides) {
  NodeRuntime runtime = make_runtime();
  fixtures::LogCapture log({runtime_logger()});

  const core::ZelvanceProof good = signed_proof(3, 10'000);
  // A separate copy taken beforehand, to show that accepting a proof leaves the scores alone.
  const consensus::ConsensusEngine before = runtime.consensus.clone();
  EXPECT_TRUE(handle_zelvance_proof(runtime, good));
  // Checked and passed on, credited by no one: scores move only with the chain's blocks.
  EXPECT_EQ(runtime.consensus.participants, before.participants);
  EXPECT_EQ(runtime.consensus.scored_validators, before.scored_validators);
  EXPECT_EQ(log.texts(), std::vector<std::string>{fmt::format(
                             "Zelvance proof accepted: ContractAudit quality=10000 from {}",
                             good.participant.to_string())});

  log.clear();
  // The signature matches this score, so only the cap, one point lower, can refuse it.
  EXPECT_FALSE(handle_zelvance_proof(runtime, signed_proof(3, 10'001)));
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Invalid zelvance proof: quality_score 10001 exceeds max"});

  log.clear();
  core::ZelvanceProof forged = good;
  // Changed after signing: 9'999 is within the cap, but the signature covers 10'000, so the
  // refusal must come from the engine's signature check.
  forged.quality_score = 9'999;
  EXPECT_FALSE(handle_zelvance_proof(runtime, forged));
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Consensus rejected zelvance proof: Zelvance error: Invalid "
                                     "zelvance proof signature"});
}

}  // namespace
}  // namespace orvane::node
