/*
 * Checks which block headers a consensus engine takes from a claimed proposer and which warning a
 * refusal logs. The tests take a header signed by a fixture key, change something in it or in the
 * engine, then run the strict check and often the relaxed one, which ignores the signature.
 * Captured log lines show which rule fired. Passed headers are remembered in a store outside the
 * engine, reached through free functions, so tests that inspect it call forget_header_proofs()
 * first. Later tests cover the committee rules: bootstrap heights, outsiders, and the time window
 * of a fallback proposer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "consensus/election.h"
#include "consensus/engine.h"
#include "consensus/header_proofs.h"
#include "consensus_fixtures.h"
#include "core/codec/hex.h"

namespace orvane::consensus {
namespace {

using testing::account;
using testing::LogCapture;
using testing::TestKey;

TEST(SigningBytes, LayoutByteByByte) {
  // The filled fields have different bytes, so swapping, dropping or repeating one changes the
  // expected hex. The integers hold a different value in each byte to show the byte order: version
  // 0x01020304 must come out as 04030201, lowest byte first.
  core::BlockHeader h;
  h.version = 0x01020304;
  h.height = 0x1122334455667788;
  h.parent_hash.bytes.fill(0xA1);
  h.state_root.bytes.fill(0xA2);
  h.transactions_root.bytes.fill(0xA3);
  h.zelvance_root.bytes.fill(0xA4);
  h.timestamp = 0x0102030405060708;
  core::AddressPayload payload;
  payload.fill(0xB5);
  h.proposer = core::Address::account_from_payload(payload);
  h.vrf_proof.output.fill(0xC6);
  // Proof and key get different short lengths because both enter the signed bytes raw, with no
  // length in front: 3 and 2 bytes appear as d1d2d3 followed directly by e1e2.
  h.vrf_proof.proof = {0xD1, 0xD2, 0xD3};
  h.vrf_proof.public_key = {0xE1, 0xE2};
  h.proposer_pubkey.fill(0x77);  // not signed
  h.signature.assign(64, 0x88);  // not signed

  // n counts bytes, not characters: each round appends the two hex digits of one byte, so 32
  // rounds give 64 characters.
  auto rep = [](const char* byte, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += byte;
    return s;
  };
  const std::string expected = std::string("04030201") + "8877665544332211" + rep("a1", 32) +
                               rep("a2", 32) + rep("a3", 32) + rep("a4", 32) + "0807060504030201" +
                               rep("b5", 32) + rep("c6", 32) + "d1d2d3" + "e1e2";
  const core::Bytes bytes = h.signing_bytes();
  // 4 + 8 + 4 x 32 + 8 + 32 + 32 + 3 + 2 = 217, which leaves no room for the unsigned fields or
  // for separators.
  EXPECT_EQ(bytes.size(), 217u);
  EXPECT_EQ(core::to_hex(bytes), expected);
}

std::string text(const core::Address& a) { return a.to_string(); }

// A lone local validator checking its own header of height 5.
struct LoneSetup {
  // Members are initialised in declaration order, so me must stay above engine and header, which
  // are built from it.
  TestKey me = testing::test_key(1);
  TestKey other = testing::test_key(2);
  ConsensusEngine engine = testing::local_engine(me);
  core::BlockHeader header = testing::signed_header(me, 5, testing::kFixedNow);

  // Proposer, proof, height and time are taken from the header itself, so a change to the header
  // also reaches the separate arguments and the two cannot disagree.
  bool strict() const {
    return engine.verify_header_leader(header, header.proposer, header.vrf_proof, header.height,
                                       header.timestamp);
  }
  bool relaxed() const {
    return engine.verify_header_leader_relaxed(header, header.proposer, header.vrf_proof,
                                               header.height, header.timestamp);
  }
};

// The setup is a plain struct apart from the fixture because ::testing::Test is abstract; the
// loops below need to create a LoneSetup of their own for each row.
struct LoneValidator : ::testing::Test, LoneSetup {};

TEST_F(LoneValidator, WellFormedHeaderPassesWithoutWarning) {
  // This is the baseline for the spoiled rows: the untouched header passes both checks silently,
  // so a refusal there comes from the row's own change.
  LogCapture log;
  EXPECT_TRUE(strict());
  EXPECT_TRUE(relaxed());
  EXPECT_TRUE(log.warnings().empty());
}

// One row of the table. spoil is applied to a fresh setup whose header would pass; warning is then
// the one and only warning the strict check may log, compared in full.
struct SpoiledHeader {
  const char* name;
  std::function<void(LoneSetup&)> spoil;
  std::string warning;
  bool relaxed_accepts;
};

// Each way the lone validator's header of height 5 can be spoiled, with the strict check's
// warning and whether the relaxed check still takes it.
std::vector<SpoiledHeader> spoiled_headers() {
  // The address comes from a separate setup, which works because test_key(1) gives the same key
  // each time; the warnings must match the setups the tests create later.
  const std::string p = text(LoneSetup{}.me.address);
  return {
      {"empty VRF proof above height 0",
       [](LoneSetup& t) {
         // Height 1 is the lowest that needs a proof. Both parts are cleared, since a missing key
         // beside a proof is reported as a bad key length instead. The signature no longer fits
         // the changed height either, but the empty proof is reported first.
         t.header.height = 1;
         t.header.vrf_proof.proof.clear();
         t.header.vrf_proof.public_key.clear();
       },
       "[VERIFY] reject: empty VRF proof at/after activation h=1 proposer=" + p, true},
      {"VRF key of 33 bytes", [](LoneSetup& t) { t.header.vrf_proof.public_key.push_back(0); },
       "[VERIFY] reject: VRF public_key not 32 bytes h=5 proposer=" + p + " len=33", false},
      {"VRF key of 0 bytes beside a proof",
       [](LoneSetup& t) { t.header.vrf_proof.public_key.clear(); },
       "[VERIFY] reject: VRF public_key not 32 bytes h=5 proposer=" + p + " len=0", false},
      {"VRF proof altered", [](LoneSetup& t) { t.header.vrf_proof.proof[10] ^= 1; },
       "[VERIFY] reject: VRF crypto verify failed h=5 proposer=" + p, false},
      {"VRF output altered", [](LoneSetup& t) { t.header.vrf_proof.output[0] ^= 1; },
       "[VERIFY] reject: VRF crypto verify failed h=5 proposer=" + p, false},
      {"VRF proof of another epoch",
       [](LoneSetup& t) {
         // With epochs of 12 blocks, height 12 opens epoch 1 while the header's height 5 lies in
         // epoch 0. Key and proposer still match, so only the proof's input is wrong.
         t.header.vrf_proof = testing::vrf_proof_for(testing::vrf_key_of(t.me.address), 12);
       },
       "[VERIFY] reject: VRF crypto verify failed h=5 proposer=" + p, false},
      {"valid VRF proof under a key not derived from the proposer",
       [](LoneSetup& t) {
         // The proof is valid for height 5 under its own key, so the one thing wrong is that this
         // key does not belong to the proposer.
         t.header.vrf_proof = testing::vrf_proof_for(testing::vrf_key_of(t.other.address), 5);
       },
       "[VERIFY] reject: VRF public_key mismatch h=5 proposer=" + p, false},
      {"signature of 63 bytes", [](LoneSetup& t) { t.header.signature.pop_back(); },
       "[VERIFY] reject: S-2 signature len 63 != 64 h=5 proposer=" + p, true},
      {"proposer key of someone else",
       [](LoneSetup& t) { t.header.proposer_pubkey = t.other.keypair.public_key; },
       "[VERIFY] reject: S-2 proposer_pubkey does not derive proposer h=5 proposer=" + p, true},
      {"timestamp changed after signing", [](LoneSetup& t) { t.header.timestamp += 1; },
       "[VERIFY] reject: S-2 Ed25519 signature invalid h=5 proposer=" + p, true},
      {"signature altered", [](LoneSetup& t) { t.header.signature[63] ^= 0x10; },
       "[VERIFY] reject: S-2 Ed25519 signature invalid h=5 proposer=" + p, true},
      // Which check fires first when several would.
      {"bad key length wins over a bad signature",
       [](LoneSetup& t) {
         t.header.vrf_proof.public_key.push_back(0);
         // An empty signature would be refused for its length, but the check stops at the first
         // failure, so only the VRF warning may appear.
         t.header.signature.clear();
       },
       "[VERIFY] reject: VRF public_key not 32 bytes h=5 proposer=" + p + " len=33", false},
      {"key mismatch wins over a bad signature length",
       [](LoneSetup& t) {
         t.header.vrf_proof = testing::vrf_proof_for(testing::vrf_key_of(t.other.address), 5);
         t.header.signature.clear();
       },
       "[VERIFY] reject: VRF public_key mismatch h=5 proposer=" + p, false},
      {"signature length wins over the key derivation",
       [](LoneSetup& t) {
         // The signature grows to 65 bytes and the key belongs to someone else. Length is judged
         // before derivation, and the relaxed check minds neither.
         t.header.signature.push_back(0);
         t.header.proposer_pubkey = t.other.keypair.public_key;
       },
       "[VERIFY] reject: S-2 signature len 65 != 64 h=5 proposer=" + p, true},
  };
}

TEST_F(LoneValidator, EachStrictRejectionAndItsWarning) {
  for (const SpoiledHeader& c : spoiled_headers()) {
    // Each row needs its own setup: spoil changes the header for good, and sharing the fixture's
    // would carry one row's damage into the next.
    LoneSetup t;
    c.spoil(t);
    LogCapture log;
    EXPECT_FALSE(t.strict()) << c.name;
    // Comparing the whole list also proves that nothing after the first failed rule logged a
    // second warning.
    EXPECT_EQ(log.warnings(), std::vector<std::string>{c.warning}) << c.name;
    log.clear();
    EXPECT_EQ(t.relaxed(), c.relaxed_accepts) << c.name;
    // The relaxed check must stay silent whether it accepts or refuses; lines() holds the lower
    // log levels too, not just warnings.
    EXPECT_TRUE(log.lines().empty()) << c.name;
  }
}

TEST_F(LoneValidator, ARememberedPassStandsOnlyForTheHeaderThatPassed) {
  for (const SpoiledHeader& c : spoiled_headers()) {
    LoneSetup t;
    // Rows start from the same kind of header, so a pass left by an earlier row could make this
    // one known before strict() has run.
    forget_header_proofs();
    ASSERT_TRUE(t.strict()) << c.name;
    ASSERT_TRUE(header_proofs_known(t.header)) << c.name;
    c.spoil(t);
    // The store has to notice a change in any spoiled field, including the signature and proposer
    // key, which signing_bytes() leaves out. Looking headers up by their signed content alone
    // would let an altered signature inherit the earlier pass.
    EXPECT_FALSE(header_proofs_known(t.header)) << c.name;
    LogCapture log;
    EXPECT_FALSE(t.strict()) << c.name;
    EXPECT_EQ(log.warnings(), std::vector<std::string>{c.warning}) << c.name;
    EXPECT_EQ(t.relaxed(), c.relaxed_accepts) << c.name;
  }
  // A pass of the relaxed check, which reads no signature, is not a pass of the whole check.
  LoneSetup t;
  forget_header_proofs();
  t.header.signature[0] ^= 1;
  EXPECT_TRUE(t.relaxed());
  EXPECT_FALSE(header_proofs_known(t.header));
  EXPECT_FALSE(t.strict());
}

TEST(HeaderProofs, ABatchCheckedAtOnceGivesTheVerdictsOfOneByOne) {
  const TestKey me = testing::test_key(1);
  const TestKey other = testing::test_key(2);
  std::vector<core::Block> blocks;
  // Remainders 1, 2 and 3 by 5 get a bad signature, a bad proof and a proof under another key;
  // remainders 0 and 4 stay good. Sixty heights hold 12 of each remainder, hence the 2 x 12 = 24
  // passes asserted below.
  for (std::uint64_t h = 1; h <= 60; ++h) {
    core::Block block;
    block.header = testing::signed_header(me, h, testing::kFixedNow + h);
    switch (h % 5) {
      case 1: block.header.signature[7] ^= 1; break;
      case 2: block.header.vrf_proof.proof[2] ^= 1; break;
      case 3:
        block.header.vrf_proof = testing::vrf_proof_for(testing::vrf_key_of(other.address), h);
        break;
      default: break;
    }
    blocks.push_back(std::move(block));
  }
  std::vector<bool> one_by_one;
  // The reference verdicts start from an empty store, so they are worked out and not recalled.
  forget_header_proofs();
  for (const core::Block& block : blocks) one_by_one.push_back(header_proofs_hold(block.header));
  ASSERT_EQ(std::count(one_by_one.begin(), one_by_one.end(), true), 24);

  // At once on threads; queued ahead of a caller judging in order, who takes what the threads
  // have not reached; queued ahead of a caller that first judges the last header.
  const std::vector<std::pair<const char*, std::function<void()>>> ways{
      {"at once", [&] { check_header_proofs(blocks); }},
      {"ahead, in order",
       [&] {
         check_header_proofs_later(blocks);
         for (const core::Block& block : blocks) (void)header_proofs_hold(block.header);
       }},
      {"ahead, last first",
       [&] {
         check_header_proofs_later(blocks);
         (void)header_proofs_hold(blocks.back().header);
         for (const core::Block& block : blocks) (void)header_proofs_hold(block.header);
       }},
  };
  for (const auto& [way, check] : ways) {
    // Without this, passes remembered from the reference run or from the previous way would answer
    // for the way under test.
    forget_header_proofs();
    check();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // This is asked before header_proofs_hold, because judging the header here could itself
      // record a pass and hide that the way under test had not. Failed headers must stay unknown,
      // since only passes are remembered.
      EXPECT_EQ(header_proofs_known(blocks[i].header), one_by_one[i])
          << way << ", height " << i + 1;
      EXPECT_EQ(header_proofs_hold(blocks[i].header), one_by_one[i]) << way << ", height " << i + 1;
    }
  }
}

TEST_F(LoneValidator, HeightZeroNeedsNoProofOrSignature) {
  header.height = 0;
  // The same empty proof is refused at height 1, so it is the height alone that excuses it here.
  header.vrf_proof = core::VrfProof{};
  header.signature.clear();
  EXPECT_TRUE(strict());
  // With a proof at height 0 the proof is checked, but still no signature.
  header.vrf_proof = testing::vrf_proof_for(testing::vrf_key_of(me.address), 0);
  EXPECT_TRUE(strict());
  header.vrf_proof.proof[0] ^= 1;
  EXPECT_FALSE(strict());
}

TEST_F(LoneValidator, AnyProposerWhileTheCommitteeIsTheLocalNodeAlone) {
  // The header is properly signed by its own proposer, so only membership is in question: the
  // local node is me, the proposer is other.
  header = testing::signed_header(other, 5, testing::kFixedNow);
  EXPECT_TRUE(strict());
  // Once another node stands, an outsider is refused.
  engine.set_validators({{testing::test_key(3).address, 1}});
  EXPECT_FALSE(strict());
}

TEST(LeaderRule, EmptyCommitteeOnlyDuringBootstrap) {
  const ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
  const TestKey v = testing::test_key(4);
  // Nobody stands in this engine's committee. Both headers are properly signed and carry the same
  // time, so the height alone decides: 200 is the last one let through.
  const auto at200 = testing::signed_header(v, 200, 1000);
  const auto at201 = testing::signed_header(v, 201, 1000);
  LogCapture log;
  EXPECT_TRUE(engine.verify_header_leader(at200, v.address, at200.vrf_proof, 200, 1000));
  EXPECT_FALSE(engine.verify_header_leader(at201, v.address, at201.vrf_proof, 201, 1000));
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{
                "[VERIFY] reject: empty-registry relief outside bootstrap window h=201 ts=1000"});
  // The relaxed check gives up the signature, not the committee rule, so the bootstrap limit holds
  // there as well.
  EXPECT_FALSE(engine.verify_header_leader_relaxed(at201, v.address, at201.vrf_proof, 201, 1000));
}

TEST(LeaderRule, OutsiderRejectedWithTheDiagnosticDump) {
  ConsensusEngine engine = testing::local_engine(testing::test_key(1));
  const TestKey member = testing::test_key(2);
  const TestKey outsider = testing::test_key(3);
  // The member is given weight 9, yet the expected dump shows it among the participants as @1.
  engine.set_validators({{member.address, 9}});
  // Lapsed before the tip (20): listed in the dump, but not a candidate.
  engine.validator_registry[account(0x40)] = ValidatorEntry{1, 12, 3};
  engine.current_height = 20;
  engine.last_block_timestamp = 500;
  engine.stake_weights[account(0x41)] = StakeWeightEntry{7000, 2};
  // Height 21 follows the tip at 20 and falls in epoch 21 / 12 = 1, the epoch printed in the dump.
  const auto header = testing::signed_header(outsider, 21, 510);
  LogCapture log;
  EXPECT_FALSE(engine.verify_header_leader(header, outsider.address, header.vrf_proof, 21, 510));
  EXPECT_EQ(
      log.warnings(),
      std::vector<std::string>{fmt::format(
          "[VERIFY] reason=proposer-not-in-participants h=21 proposer={} epoch=1 cur_h=20 "
          "cur_ts=500 blk_ts=510 participants=[{}@1] registry=[{}:exp12:reg3] "
          "stake=[{}:7000@2]",
          text(outsider.address), text(member.address), text(account(0x40)), text(account(0x41)))});
  log.clear();
  EXPECT_FALSE(
      engine.verify_header_leader_relaxed(header, outsider.address, header.vrf_proof, 21, 510));
  EXPECT_TRUE(log.lines().empty());
}

// Three static members; the proposer sits at fallback offset 2 for height 7.
struct FallbackTiming : ::testing::Test {
  static constexpr std::uint64_t t0 = 1'700'000'000;
  ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
  std::vector<TestKey> members{testing::test_key(1), testing::test_key(2), testing::test_key(3)};
  std::size_t primary = 0;
  std::size_t index = 0;
  TestKey proposer;

  // Asks the engine who leads height 7 and steps two places on, wrapping at 3: primary 2 gives
  // index (2 + 2) % 3 = 1. The tests therefore hold whichever member the seed picks.
  void SetUp() override {
    std::vector<Participant> set;
    for (const auto& m : members) set.push_back(Participant{m.address, 1});
    engine.set_validators(set);
    engine.last_block_timestamp = t0;
    const auto committee = engine.select_committee(7);
    primary = *primary_pick(committee, engine.leader_seed(7));
    index = (primary + 2) % 3;
    // index counts places in the committee, whose order need not be that of members, so the
    // signing key is found by address.
    for (const auto& m : members) {
      if (m.address == committee[index].address) proposer = m;
    }
  }
  // Signs a new header for each timestamp: the time is part of the signed bytes, so a reused
  // header would fail on its signature and not on its timing.
  bool verify(std::uint64_t timestamp) const {
    const auto header = testing::signed_header(proposer, 7, timestamp);
    return engine.verify_header_leader(header, proposer.address, header.vrf_proof, 7, timestamp);
  }
};

TEST_F(FallbackTiming, SlotWindowAtItsExactBoundaries) {
  struct Case {
    std::uint64_t elapsed;
    bool accepted;
  };
  // Both ends of the window belong to it: 30 and 90 after the tip pass, 29 is too early and 91 too
  // late.
  for (const Case c : {Case{29, false}, Case{30, true}, Case{90, true}, Case{91, false}}) {
    LogCapture log;
    EXPECT_EQ(verify(t0 + c.elapsed), c.accepted) << c.elapsed;
    if (c.accepted) {
      EXPECT_TRUE(log.warnings().empty());
      continue;
    }
    ASSERT_EQ(log.warnings().size(), 1u);
    // index and primary come from the fixture because they depend on the leader seed; what follows
    // h=7 is not compared.
    const std::string prefix = fmt::format(
        "[VERIFY] reason=fallback-timing idx={} offset=2 primary={} elapsed={} need=30 h=7 ", index,
        primary, c.elapsed);
    EXPECT_EQ(log.warnings()[0].substr(0, prefix.size()), prefix);
  }
}

TEST_F(FallbackTiming, NoTipTimestampAcceptsAnyMember) {
  // A tip time of 0 means there is nothing to measure from. Taken literally, a stamp of 5 would be
  // 5 elapsed, short of the 30 that offset 2 needs.
  engine.last_block_timestamp = 0;
  EXPECT_TRUE(verify(5));
}

TEST_F(FallbackTiming, BlockStampedBeforeTheTipCountsAsNoTimeElapsed) {
  // Zero elapsed is below the 30 that offset 2 needs, hence the refusal. The times are unsigned,
  // so subtracting the tip directly would wrap to a huge number.
  EXPECT_FALSE(verify(t0 - 100));
}

TEST_F(FallbackTiming, OverflowingNeedIsRejectedAndShownAsTheMaximum) {
  engine.config.fallback_slot_factor = ~std::uint64_t{0} / 3;  // slot fits, need overflows
  LogCapture log;
  EXPECT_FALSE(verify(t0 + 30));
  ASSERT_EQ(log.warnings().size(), 1u);
  // The space after the number makes the match run to its last digit. The need must stick at the
  // largest 64-bit value, since a wrapped one could come out small and admit the block too early.
  EXPECT_NE(log.warnings()[0].find(fmt::format("need={} ", ~std::uint64_t{0})), std::string::npos);
}

}  // namespace
}  // namespace orvane::consensus
