#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "consensus/election.h"
#include "consensus/engine.h"
#include "consensus_fixtures.h"
#include "core/codec/hex.h"
#include "core/crypto/sha256.h"
#include "core/crypto/vrf.h"

namespace orvane::consensus {
namespace {

using testing::account;

ConsensusEngine bare_engine() { return ConsensusEngine::make(ConsensusConfig{}); }

std::vector<core::Address> addresses_of(const std::vector<Participant>& list) {
  std::vector<core::Address> out;
  for (const Participant& p : list) out.push_back(p.address);
  return out;
}

TEST(EpochVrfInput, IsTheTaggedDigestOfTheEpoch) {
  // sha256 of "orvane-poz-epoch-vrf" followed by the epoch as 8 little-endian bytes.
  const std::string epoch0 = "b55679aa685de814683a62fb2e3e611036c8311b579dfc9ae776e836973a6f18";
  const std::string epoch1 = "f31cb52b135ecb9bc8e4a072f066171654983163f0815eaddeb5b6f8f2893373";
  EXPECT_EQ(core::to_hex(epoch_vrf_input(0).span()), epoch0);
  EXPECT_EQ(core::to_hex(epoch_vrf_input(11).span()), epoch0);
  EXPECT_EQ(core::to_hex(epoch_vrf_input(12).span()), epoch1);
  EXPECT_EQ(core::to_hex(epoch_vrf_input(23).span()), epoch1);
}

TEST(LeaderSeed, UsesTheTipOutputAboveHeightZero) {
  ConsensusEngine engine = bare_engine();
  EXPECT_EQ(engine.leader_seed(5), epoch_vrf_input(5));  // no tip output yet
  engine.last_block_vrf_output.fill(0x5A);
  // sha256("orvane-leader-vrf" || 32 x 0x5A)
  EXPECT_EQ(core::to_hex(engine.leader_seed(5).span()),
            "e2138c1b414d103bb02a3662928153c0c704537405e3a215ad7724e62a969cea");
  EXPECT_EQ(engine.leader_seed(0), epoch_vrf_input(0));  // height 0 ignores the tip
}

TEST(CommitteeSeed, IsTheTaggedDigestOfEpochInputAndHeight) {
  EXPECT_EQ(core::to_hex(committee_seed(7).span()),
            "c81e2748a04c56f299d9bfe2ba61aa6bf7b90861edad5c0977b142b9c673052b");
}

TEST(CommitteeScore, FirstSixteenDigestBytesTimesWeightPlusOneSaturating) {
  const core::Hash seed = committee_seed(7);
  // The first 16 bytes of sha256(seed || text of account(1)) read little-endian, worked out
  // from the layout outside the code.
  const core::u128 v = (core::u128{0xa4898df4e26577a4ULL} << 64) | 0xec346029bcc6a86dULL;
  EXPECT_TRUE(committee_score(seed, Participant{account(1), 0}) == v);
  // v is above 2^127, so doubling it already overflows.
  EXPECT_TRUE(committee_score(seed, Participant{account(1), 1}) == ~core::u128{0});
}

TEST(Candidates, RegistryCountsFromHeight101OnceOldEnoughAndUnexpired) {
  ConsensusEngine engine = bare_engine();
  const auto local = testing::test_key(1);
  engine.set_local_validator(local.address, testing::vrf_key_of(local.address));
  engine.validator_registry[account(0x30)] = ValidatorEntry{1, 5000, 1};   // eligible from 101
  engine.validator_registry[account(0x20)] = ValidatorEntry{1, 150, 0};    // expires at 150
  engine.validator_registry[account(0x10)] = ValidatorEntry{1, 5000, 60};  // eligible from 160

  // Height 100 takes the fallback list: live registrations at the engine tip (height 0).
  EXPECT_EQ(addresses_of(engine.committee_candidates(100)),
            (std::vector<core::Address>{account(0x10), account(0x20), account(0x30)}));
  EXPECT_EQ(addresses_of(engine.committee_candidates(101)),
            (std::vector<core::Address>{account(0x20), account(0x30)}));
  EXPECT_EQ(addresses_of(engine.committee_candidates(150)),
            (std::vector<core::Address>{account(0x30)}));
  EXPECT_EQ(addresses_of(engine.committee_candidates(160)),
            (std::vector<core::Address>{account(0x10), account(0x30)}));
}

TEST(Candidates, FallbackListOrder) {
  ConsensusEngine engine = bare_engine();
  const auto local = testing::test_key(1);
  engine.set_local_validator(local.address, testing::vrf_key_of(local.address));
  // Nothing registered, no static set: the roster, i.e. the local node alone.
  EXPECT_EQ(addresses_of(engine.select_committee(5)), std::vector<core::Address>{local.address});

  // A static set, weights ignored and repeats kept, sorted by address.
  engine.set_validators({{account(9), 50}, {account(3), 50}, {account(9), 7}});
  const auto from_static = engine.select_committee(5);
  EXPECT_EQ(addresses_of(from_static),
            (std::vector<core::Address>{account(3), account(9), account(9)}));
  for (const Participant& p : from_static) EXPECT_EQ(p.weight, 1u);

  // A registration that expires at the tip height is not a fallback candidate.
  engine.current_height = 400;
  engine.validator_registry[account(5)] = ValidatorEntry{1, 400, 0};
  EXPECT_EQ(engine.select_committee(401).size(), 3u);
  engine.validator_registry[account(6)] = ValidatorEntry{1, 401, 399};
  EXPECT_EQ(addresses_of(engine.select_committee(401)), std::vector<core::Address>{account(6)});
}

TEST(Candidates, FallbackWeightsAreStakeWeightsAtTheTip) {
  ConsensusEngine engine = bare_engine();
  engine.set_validators({{account(3), 1}});
  engine.stake_weights[account(3)] = StakeWeightEntry{25'000, 10};
  engine.current_height = 109;
  EXPECT_EQ(engine.select_committee(500).at(0).weight, 1u);  // immature at the tip
  engine.current_height = 110;
  EXPECT_EQ(engine.select_committee(111).at(0).weight, 3u);
}

ConsensusEngine engine_with_registrations(int count) {
  ConsensusEngine engine = bare_engine();
  for (int i = 1; i <= count; ++i) {
    engine.validator_registry[account(static_cast<std::uint8_t>(i))] = ValidatorEntry{1, 5000, 0};
  }
  return engine;
}

TEST(SelectCommittee, HundredCandidatesStayInAddressOrder) {
  const auto committee = engine_with_registrations(100).select_committee(1000);
  ASSERT_EQ(committee.size(), 100u);
  EXPECT_TRUE(std::is_sorted(committee.begin(), committee.end(),
                             [](const auto& a, const auto& b) { return a.address < b.address; }));
}

TEST(SelectCommittee, HundredAndOneKeepTheHundredBestScoresInScoreOrder) {
  const auto committee = engine_with_registrations(101).select_committee(1000);
  ASSERT_EQ(committee.size(), 100u);
  // Worked out from the layout outside the code: at height 1000, with weight 1 each, 45 of the
  // 101 products overflow and saturate, so they tie and keep address order (fills 1, 5, 7 come
  // first); the lowest score belongs to fill 78.
  EXPECT_EQ(committee[0].address, account(1));
  EXPECT_EQ(committee[1].address, account(5));
  EXPECT_EQ(committee[2].address, account(7));
  EXPECT_EQ(std::count_if(committee.begin(), committee.end(),
                          [](const auto& p) { return p.address == account(78); }),
            0);
}

TEST(PrimaryPick, RunningWeightSums) {
  const std::vector<Participant> committee{{account(1), 1}, {account(2), 1}, {account(3), 2}};
  // Seeds of 32 equal bytes whose leader digest gives r mod 4 = 0, 1, 2, 3 (worked out from
  // the layout outside the code).
  struct Case {
    std::uint8_t seed_fill;
    std::size_t primary;
  };
  for (const Case c : {Case{6, 0}, Case{4, 1}, Case{0, 2}, Case{1, 2}}) {
    core::Hash seed;
    seed.bytes.fill(c.seed_fill);
    EXPECT_EQ(primary_pick(committee, seed), c.primary) << int(c.seed_fill);
  }
  const std::vector<Participant> weightless{{account(1), 0}, {account(2), 0}};
  EXPECT_EQ(primary_pick(weightless, core::Hash{}), std::nullopt);
}

TEST(PrimaryPick, FallbackOffsetsWrapFromThePrimary) {
  EXPECT_EQ(fallback_offset(3, 1, 1), 0u);
  EXPECT_EQ(fallback_offset(3, 1, 2), 1u);
  EXPECT_EQ(fallback_offset(3, 1, 0), 2u);
  EXPECT_EQ(fallback_offset(1, 0, 0), 0u);
}

TEST(FallbackSlot, IsThreeTimesTheFactorAtLeastOne) {
  EXPECT_EQ(fallback_slot_seconds(5), 15u);
  EXPECT_EQ(fallback_slot_seconds(0), 3u);
  EXPECT_EQ(fallback_slot_seconds(1), 3u);
  EXPECT_EQ(fallback_slot_seconds(~std::uint64_t{0} / 3), (~std::uint64_t{0} / 3) * 3);
  EXPECT_EQ(fallback_slot_seconds(~std::uint64_t{0} / 3 + 1), std::nullopt);
}

TEST(ProveLeadership, LoneLocalValidatorAlwaysProves) {
  const auto me = testing::test_key(1);
  ConsensusEngine engine = testing::local_engine(me);
  for (std::uint64_t height : {1u, 12u, 5000u}) {
    const auto proof = engine.prove_leadership(height, false, testing::kFixedNow);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(*proof, testing::vrf_proof_for(testing::vrf_key_of(me.address), height));
    core::VrfOutput out;
    out.proof = proof->proof;
    std::copy(proof->public_key.begin(), proof->public_key.end(), out.public_key.begin());
    out.output.bytes = proof->output;
    EXPECT_TRUE(core::vrf_verify(out, epoch_vrf_input(height).span()));
  }
}

TEST(ProveLeadership, EmptyCommitteeProvesAndOutsiderDoesNot) {
  ConsensusEngine empty = bare_engine();
  EXPECT_TRUE(empty.prove_leadership(300, false, testing::kFixedNow).has_value());

  ConsensusEngine outsider = testing::local_engine(testing::test_key(1));
  outsider.set_validators({{testing::test_key(2).address, 1}});
  EXPECT_FALSE(outsider.prove_leadership(5, true, testing::kFixedNow).has_value());
}

// A three-member static committee in which the local node sits at fallback offset `offset`
// for `height`.
struct FallbackSetup {
  ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
  std::vector<testing::TestKey> members;
  std::size_t primary = 0;
};

FallbackSetup fallback_setup(std::uint64_t height, std::size_t offset) {
  FallbackSetup s;
  std::vector<Participant> set;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    s.members.push_back(testing::test_key(i));
    set.push_back(Participant{s.members.back().address, 1});
  }
  s.engine.set_validators(set);
  const auto committee = s.engine.select_committee(height);
  s.primary = *primary_pick(committee, s.engine.leader_seed(height));
  const std::size_t index = (s.primary + offset) % committee.size();
  const auto& local = *std::find_if(s.members.begin(), s.members.end(), [&](const auto& v) {
    return v.address == committee[index].address;
  });
  // Installed by hand: set_local_validator would add a roster slot, which is not used here as
  // the static set is not empty.
  s.engine.local_address = local.address;
  s.engine.local_keypair = testing::vrf_key_of(local.address);
  return s;
}

// The member steps in exactly when its block's timestamp falls in its slot as every verifier
// judges it: from the tip's timestamp to the block's, never on a clock of its own.
TEST(ProveLeadership, FallbackMemberProvesForTheStampsVerifiersAccept) {
  constexpr std::uint64_t t0 = 1'700'000'000;
  FallbackSetup s = fallback_setup(7, 2);
  EXPECT_FALSE(s.engine.prove_leadership(7, false, t0).has_value());
  // No tip timestamp yet: a fallback member may prove at once.
  EXPECT_TRUE(s.engine.prove_leadership(7, true, t0).has_value());

  s.engine.last_block_timestamp = t0;
  const testing::TestKey& local =
      *std::find_if(s.members.begin(), s.members.end(),
                    [&](const auto& v) { return v.address == s.engine.local_address; });
  struct Case {
    std::uint64_t timestamp;
    bool proves;
  };
  // Offset 2 with the 15 s slot: the slot is [t0 + 30, t0 + 90].
  const std::vector<Case> cases{{t0 - 50, false},     {t0, false},     {t0 + 29, false},
                                {t0 + 30, true},      {t0 + 90, true}, {t0 + 91, false},
                                {t0 + 100'000, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.engine.prove_leadership(7, true, c.timestamp).has_value(), c.proves) << c.timestamp;
    const core::BlockHeader header = testing::signed_header(local, 7, c.timestamp);
    EXPECT_EQ(
        s.engine.verify_header_leader(header, header.proposer, header.vrf_proof, 7, c.timestamp),
        c.proves)
        << c.timestamp;
    EXPECT_FALSE(s.engine.prove_leadership(7, false, c.timestamp).has_value()) << c.timestamp;
  }

  s.engine.config.fallback_slot_factor = ~std::uint64_t{0};  // the slot length overflows
  EXPECT_FALSE(s.engine.prove_leadership(7, true, ~std::uint64_t{0}).has_value());
}

TEST(ProveLeadership, PrimaryProvesWithoutFallback) {
  FallbackSetup s = fallback_setup(7, 0);
  s.engine.last_block_timestamp = 1'700'000'000;
  EXPECT_TRUE(s.engine.prove_leadership(7, false, 1'700'000'001).has_value());
}

}  // namespace
}  // namespace orvane::consensus
