/*
 * Checks which header pairs convict a validator of an offense, and how a piece of evidence gets
 * its id. A fixture holds two headers signed by one key at height 40, and its helper packs them
 * with an offense into a payload for the engine. The tests start from evidence that convicts, then
 * change one property at a time, so a refusal can be put down to that property. Header
 * authenticity is tested by itself first, because the later refusals of unsigned or altered
 * headers build on it. The last test rebuilds the id by hand from its byte layout.
 */
#include <gtest/gtest.h>

#include "consensus/engine.h"
#include "consensus_fixtures.h"
#include "core/crypto/sha256.h"

namespace orvane::consensus {
namespace {

using testing::TestKey;

// Two different authentic headers of one proposer at one height on one parent.
struct Evidence : ::testing::Test {
  TestKey v = testing::test_key(7);
  core::BlockHeader a = testing::signed_header(v, 40, 1000);
  core::BlockHeader b = testing::signed_header(v, 40, 1001);
  ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});

  // Copies a and b as they are at the moment of the call. A test that replaces or re-signs a
  // header must do so first and then ask for a new payload; one taken earlier keeps the old
  // headers.
  core::SlashEvidencePayload payload(core::SlashOffense offense) const {
    return core::SlashEvidencePayload{v.address, offense, a, b};
  }
};

TEST_F(Evidence, AuthenticHeaders) {
  EXPECT_TRUE(verify_header_authenticity(a));
  // A signed genesis-height header is authentic; without its signature it is anyone's header.
  core::BlockHeader genesis = testing::signed_header(v, 0, 1000);
  EXPECT_TRUE(verify_header_authenticity(genesis));
  genesis.signature.clear();
  EXPECT_FALSE(verify_header_authenticity(genesis));

  struct Case {
    const char* name;
    std::function<void(core::BlockHeader&)> spoil;
  };
  const TestKey other = testing::test_key(8);
  // Each entry spoils one thing in a header that is otherwise authentic, so no other check can be
  // the cause of the refusal.
  const std::vector<Case> cases{
      {"no VRF key", [](auto& h) { h.vrf_proof.public_key.clear(); }},
      {"33-byte VRF key", [](auto& h) { h.vrf_proof.public_key.push_back(1); }},
      {"VRF proof of another height's epoch", [](auto& h) { h.height = 12; }},
      {"VRF key of someone else",
       [&](auto& h) {
         // The proof is made for the right height, 40, so only the tie between the VRF key and the
         // proposer's address is broken.
         h.vrf_proof = testing::vrf_proof_for(testing::vrf_key_of(other.address), 40);
       }},
      {"63-byte signature", [](auto& h) { h.signature.pop_back(); }},
      {"proposer key of someone else",
       [&](auto& h) { h.proposer_pubkey = other.keypair.public_key; }},
      {"signed field changed", [](auto& h) { h.state_root.bytes[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one spoiled field from carrying over into the next.
    core::BlockHeader h = a;
    c.spoil(h);
    EXPECT_FALSE(verify_header_authenticity(h)) << c.name;
  }
}

TEST_F(Evidence, DoubleSignAndForkAttack) {
  EXPECT_TRUE(engine.verify_slash_evidence(payload(core::SlashOffense::DoubleSign)));
  EXPECT_TRUE(engine.verify_slash_evidence(payload(core::SlashOffense::ForkAttack)));
  EXPECT_FALSE(engine.verify_slash_evidence(payload(core::SlashOffense::Downtime)));

  // Byte-identical headers convict nobody, whatever the signatures.
  auto same = payload(core::SlashOffense::DoubleSign);
  same.header_b = a;
  EXPECT_FALSE(engine.verify_slash_evidence(same));

  // Different heights on one parent: a fork attack, not a double signature.
  b = testing::signed_header(v, 41, 1001);
  EXPECT_FALSE(engine.verify_slash_evidence(payload(core::SlashOffense::DoubleSign)));
  EXPECT_TRUE(engine.verify_slash_evidence(payload(core::SlashOffense::ForkAttack)));

  // Different parents at different heights: no fork attack.
  b.parent_hash.bytes.fill(0xCD);
  // The parent changed after signing, so the header is signed again. Otherwise a stale signature
  // could cause the refusal and the parent rule would go untested.
  testing::sign_header(b, v);
  EXPECT_FALSE(engine.verify_slash_evidence(payload(core::SlashOffense::ForkAttack)));
}

// Both headers name the same parent, yet an all-zero parent does not count as a shared one. The
// same pair still convicts as a double signature, which rests on the equal height of 40 and not on
// the parent.
TEST_F(Evidence, ForkAttackOnTheZeroParentIsRefused) {
  a.parent_hash = core::Hash{};
  b.parent_hash = core::Hash{};
  testing::sign_header(a, v);
  testing::sign_header(b, v);
  EXPECT_FALSE(engine.verify_slash_evidence(payload(core::SlashOffense::ForkAttack)));
  EXPECT_TRUE(engine.verify_slash_evidence(payload(core::SlashOffense::DoubleSign)));
}

TEST_F(Evidence, RefusedWhenAHeaderIsMissingForeignOrForged) {
  auto missing = payload(core::SlashOffense::DoubleSign);
  missing.header_b.reset();
  EXPECT_FALSE(engine.verify_slash_evidence(missing));

  auto foreign = payload(core::SlashOffense::DoubleSign);
  // Both headers stay authentic, but they belong to key 7 while the payload accuses key 9.
  foreign.offender = testing::test_key(9).address;
  EXPECT_FALSE(engine.verify_slash_evidence(foreign));

  auto forged = payload(core::SlashOffense::DoubleSign);
  forged.header_b->signature[0] ^= 1;
  EXPECT_FALSE(engine.verify_slash_evidence(forged));
}

// What a stranger can make without the offender's secret: the VRF key derives from the public
// address, so only the signature tells the offender's headers from anyone's.
TEST_F(Evidence, ConvictsOnlyWithHeadersTheOffenderSignedAboveGenesis) {
  const TestKey stranger = testing::test_key(9);
  // Fills in everything that can be had from public data, including a VRF proof that fits the
  // proposer and the height, and leaves the signature unset. Pairs differ in their timestamps, so
  // they are not refused merely for being identical.
  const auto unsigned_header = [&](std::uint64_t height, std::uint64_t timestamp) {
    core::BlockHeader h;
    h.version = 1;
    h.height = height;
    h.parent_hash.bytes.fill(0xAB);
    h.timestamp = timestamp;
    h.proposer = v.address;
    h.vrf_proof = testing::vrf_proof_for(testing::vrf_key_of(v.address), height);
    return h;
  };
  // Takes the header by value, so signing works on a copy and the result can be placed straight
  // into the case table.
  const auto signed_by = [](core::BlockHeader h, const TestKey& key) {
    testing::sign_header(h, key);
    return h;
  };
  struct Case {
    const char* name;
    core::BlockHeader a, b;
  };
  const std::vector<Case> cases{
      {"unsigned genesis-height pair", unsigned_header(0, 1), unsigned_header(0, 2)},
      {"genesis-height pair signed by the offender", signed_by(unsigned_header(0, 1), v),
       signed_by(unsigned_header(0, 2), v)},
      {"genesis-height pair signed by a stranger", signed_by(unsigned_header(0, 1), stranger),
       signed_by(unsigned_header(0, 2), stranger)},
      {"one genesis-height header beside a signed one", signed_by(unsigned_header(0, 1), v), a},
      {"unsigned pair above genesis", unsigned_header(40, 1), unsigned_header(40, 2)},
  };
  for (const Case& c : cases) {
    // Five cases under two offenses give ten refusals. Trying both matters because the two
    // offenses have different rules on heights and parents.
    for (const core::SlashOffense offense :
         {core::SlashOffense::DoubleSign, core::SlashOffense::ForkAttack}) {
      const core::SlashEvidencePayload forged{v.address, offense, c.a, c.b};
      EXPECT_FALSE(engine.verify_slash_evidence(forged)) << c.name << " offense " << int(offense);
    }
  }
  // The same construction signed with the offender's key at a height above 0 convicts.
  EXPECT_TRUE(engine.verify_slash_evidence(core::SlashEvidencePayload{
      v.address, core::SlashOffense::DoubleSign, signed_by(unsigned_header(40, 1), v),
      signed_by(unsigned_header(40, 2), v)}));
}

TEST_F(Evidence, IdIsSymmetricInTheHeadersAndNamesTheOffense) {
  const auto forward = payload(core::SlashOffense::DoubleSign);
  auto swapped = forward;
  // Swapping the headers must not give a second id, or one offense could be reported as two.
  std::swap(swapped.header_a, swapped.header_b);
  EXPECT_EQ(SlashEvidence::evidence_id(forward), SlashEvidence::evidence_id(swapped));

  // sha256(offender payload || tag byte || lower hash || higher hash), built here from the layout.
  core::Hash lo = a.hash(), hi = b.hash();
  // The lower hash goes first whatever slot its header came from, which is what makes the id
  // symmetric.
  if (hi < lo) std::swap(lo, hi);
  const core::AddressPayload offender = v.address.payload();
  core::Bytes message(offender.begin(), offender.end());
  // The tag byte is 1 for a fork attack. It is the only part of the message that sets this id
  // apart from that of a double signature over the same headers.
  message.push_back(1);
  message.insert(message.end(), lo.bytes.begin(), lo.bytes.end());
  message.insert(message.end(), hi.bytes.begin(), hi.bytes.end());
  // 32 bytes of address payload + 1 tag + 32 + 32 bytes of hashes = 97.
  ASSERT_EQ(message.size(), 97u);
  EXPECT_EQ(SlashEvidence::evidence_id(payload(core::SlashOffense::ForkAttack)),
            core::sha256(message));
  EXPECT_NE(SlashEvidence::evidence_id(forward),
            SlashEvidence::evidence_id(payload(core::SlashOffense::ForkAttack)));

  auto missing = forward;
  // With a header absent there is nothing to hash, and the id is the all-zero hash. Callers must
  // not take that value for the id of real evidence.
  missing.header_a.reset();
  EXPECT_EQ(SlashEvidence::evidence_id(missing), core::Hash{});
}

}  // namespace
}  // namespace orvane::consensus
