/*
 * Checks how work turns into points, points into epoch scores, and scores into active validator
 * slots. Credit calls add points and update a participant's quality ratio; settlement multiplies
 * points by quality, streak and history, truncates the result, adds it to the cumulative score and
 * clears the epoch's counters. end_epoch does this and also refreshes slots, drops expired bans
 * and advances the epoch. Since one epoch's streak and total feed the next one's multipliers, the
 * order of steps shows in the results, and doubles are compared bit by bit where rounding matters.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "consensus/detail/score_math.h"
#include "consensus/engine.h"
#include "consensus_fixtures.h"

namespace orvane::consensus {
namespace {

using testing::account;

// Comparing bit patterns catches a difference in the last binary digit, which a tolerance would
// hide and which could tip a truncated score to the next integer.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

ConsensusEngine bare_engine() { return ConsensusEngine::make(ConsensusConfig{}); }

// In C++, converting a double that is out of range or not a number to an integer is undefined, so
// these inputs need results of their own: 0 for NaN and negatives, the maximum from 2^64 upwards.
TEST(ScoreMath, TruncationWithSaturation) {
  using detail::saturating_u64;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(-1.0), 0u);
  EXPECT_EQ(saturating_u64(-0.5), 0u);
  EXPECT_EQ(saturating_u64(-std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(saturating_u64(1.9999), 1u);
  EXPECT_EQ(saturating_u64(119.99999999999999), 119u);
  // Doubles just below 2^64 lie 2048 apart, so this is the largest one that still fits and must
  // come through unchanged.
  EXPECT_EQ(saturating_u64(18446744073709549568.0), 18446744073709549568u);  // below 2^64
  EXPECT_EQ(saturating_u64(18446744073709551616.0), kMax);                   // 2^64
  EXPECT_EQ(saturating_u64(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(saturating_u64(1e300), kMax);
}

TEST(Credit, PerActivityPoints) {
  ConsensusEngine engine = bare_engine();
  // These three calls create the missing participant, in call order, which is the order the
  // indexes below rely on. A challenge response does not create one.
  engine.credit_tx_verification(account(1), true);
  engine.credit_block_attestation(account(2));
  engine.credit_contract_audit(account(3), false);
  engine.ensure_participant(account(4));
  engine.credit_challenge_response(account(5), true);  // no participant: nothing happens
  ASSERT_EQ(engine.participants.size(), 4u);
  EXPECT_EQ(engine.participants[0].points, 100u);
  EXPECT_EQ(engine.participants[1].points, 120u);
  EXPECT_EQ(engine.participants[1].quality_ratio, 1.0);
  // A failed audit still earns its 200 points; the failure shows only in the quality ratio, which
  // brings the score to 0 at settlement.
  EXPECT_EQ(engine.participants[2].points, 200u);
  EXPECT_EQ(engine.participants[2].quality_ratio, 0.0);
  EXPECT_EQ(engine.participants[2].good_proofs, 0u);
  ParticipantScore registered;
  registered.address = account(4);
  EXPECT_EQ(engine.participants[3], registered);

  engine.credit_challenge_response(account(4), true);  // now it exists
  EXPECT_EQ(engine.participants[3].points, 250u);
  engine.ensure_participant(account(4));  // no-op for an existing participant
  EXPECT_EQ(engine.participants.size(), 4u);
}

TEST(Credit, QualityRatioFollowsGoodProofs) {
  ConsensusEngine engine = bare_engine();
  engine.credit_tx_verification(account(1), true);
  engine.credit_tx_verification(account(1), false);
  const ParticipantScore& p = engine.participants.at(0);
  EXPECT_EQ(p.points, 200u);
  EXPECT_EQ(p.proofs, 2u);
  EXPECT_EQ(p.good_proofs, 1u);
  EXPECT_EQ(p.quality_ratio, 0.5);
  engine.credit_block_attestation(account(1));  // an attestation always counts as good
  // The attestation makes it 2 good proofs out of 3; this pattern is the double nearest to 2/3.
  EXPECT_EQ(bits(engine.participants[0].quality_ratio), 0x3FE5555555555555u);  // 2/3
}

TEST(Settlement, WorkedExample) {
  ConsensusEngine engine = bare_engine();
  ParticipantScore p;
  p.address = account(1);
  p.points = 1000;
  p.proofs = 4;
  p.good_proofs = 4;
  // A streak of 10 gives 1 + 10 x 0.05 = 1.5, the same step the epoch table below follows.
  p.streak = 10;
  p.cumulative_score = 2'000'000;
  engine.participants.push_back(p);
  ParticipantScore idle;
  idle.address = account(2);
  idle.streak = 6;
  idle.quality_ratio = 0.25;
  engine.participants.push_back(idle);

  const auto settled = engine.settle_epoch();
  ASSERT_EQ(settled.size(), 2u);
  // The multipliers use the streak and total from before this settlement: 10 and 2'000'000, not 11
  // and 2'003'000.
  EXPECT_EQ(settled[0], std::make_pair(std::uint64_t{3000}, account(1)));  // 1000 x 1.5 x 2
  EXPECT_EQ(settled[1], std::make_pair(std::uint64_t{0}, account(2)));
  const ParticipantScore& a = engine.participants[0];
  EXPECT_EQ(a.streak, 11u);
  EXPECT_EQ(a.cumulative_score, 2'003'000u);
  EXPECT_EQ(a.streak_multiplier, 1.5);
  // In the epoch table a total of 200 gives 1.0002, a millionth per point. At that rate 2'000'000
  // would give 3, but the multiplier expected here is 2.
  EXPECT_EQ(a.history_multiplier, 2.0);
  EXPECT_EQ(a.points, 0u);
  EXPECT_EQ(a.proofs, 0u);
  EXPECT_EQ(a.good_proofs, 0u);
  const ParticipantScore& b = engine.participants[1];
  // An epoch without proofs breaks the streak and puts quality back to 1.0, so the old 0.25 does
  // not linger.
  EXPECT_EQ(b.streak, 0u);
  EXPECT_EQ(b.quality_ratio, 1.0);
  EXPECT_EQ(b.streak_multiplier, 1.3);  // taken from the streak before this settlement
}

// Five epochs of two participants, every double pinned to its bit pattern and every effective
// score to its truncated value; the expectations were worked out with IEEE doubles outside the
// code, multiplying in the same order.
TEST(EpochSequence, PinnedBitPatterns) {
  const auto a = testing::test_key(1);
  const core::Address b = account(0xB0);
  ConsensusEngine engine = testing::local_engine(a);
  // One row per epoch, with the values as they stand after end_epoch. The multipliers are those
  // used in that epoch: row 2 has a's streak at 2 but a multiplier of 1.05, from the streak of 1
  // it began with.
  struct Expected {
    std::uint64_t a_effective, a_streak_bits, a_history_bits, a_quality_bits, a_cumulative,
        a_streak;
    std::uint64_t b_effective, b_streak_bits, b_history_bits, b_cumulative;
  };
  const Expected epochs[] = {
      {200, 0x3ff0000000000000, 0x3ff0000000000000, 0x3fe5555555555555, 200, 1, 466,
       0x3ff0000000000000, 0x3ff0000000000000, 466},
      {210, 0x3ff0cccccccccccd, 0x3ff000d1b71758e2, 0x3fe5555555555555, 410, 2, 490,
       0x3ff0cccccccccccd, 0x3ff001e8a2ec28b3, 956},
      {0, 0x3ff199999999999a, 0x3ff001adea897636, 0x3ff0000000000000, 410, 0, 513,
       0x3ff199999999999a, 0x3ff003ea704bc276, 1469},
      {200, 0x3ff0000000000000, 0x3ff001adea897636, 0x3fe5555555555555, 610, 1, 537,
       0x3ff2666666666666, 0x3ff006045baf533f, 2006},
      {210, 0x3ff0cccccccccccd, 0x3ff0027fa1a0cf18, 0x3fe5555555555555, 820, 2, 561,
       0x3ff3333333333333, 0x3ff0083771865519, 2567},
  };
  for (int epoch = 1; epoch <= 5; ++epoch) {
    const Expected& e = epochs[epoch - 1];
    if (epoch != 3) {  // a idles in epoch 3
      // Against the threshold of 5000 these are good, bad, good: 300 points x 2/3 = 200 in epoch
      // 1. In epoch 2 the multipliers 1.05 and 1.0002 make it 210.04, truncated to 210.
      for (std::uint32_t quality : {6000u, 4000u, 7000u}) {
        engine.credit_tx_verification(a.address, quality >= 5000);
      }
    }
    engine.credit_contract_audit(b, true);
    engine.credit_challenge_response(b, true);
    // The failed response earns points too: 200 + 250 + 250 = 700, and 700 x 2/3 = 466.67 settles
    // as 466.
    engine.credit_challenge_response(b, false);

    engine.end_epoch();
    ASSERT_EQ(engine.participants.size(), 2u);
    const ParticipantScore& pa = engine.participants[0];
    const ParticipantScore& pb = engine.participants[1];
    EXPECT_EQ(pa.cumulative_score, e.a_cumulative) << epoch;
    EXPECT_EQ(pa.streak, e.a_streak) << epoch;
    EXPECT_EQ(bits(pa.streak_multiplier), e.a_streak_bits) << epoch;
    EXPECT_EQ(bits(pa.history_multiplier), e.a_history_bits) << epoch;
    EXPECT_EQ(bits(pa.quality_ratio), e.a_quality_bits) << epoch;
    EXPECT_EQ(pb.cumulative_score, e.b_cumulative) << epoch;
    EXPECT_EQ(bits(pb.streak_multiplier), e.b_streak_bits) << epoch;
    EXPECT_EQ(bits(pb.history_multiplier), e.b_history_bits) << epoch;
    EXPECT_EQ(bits(pb.quality_ratio), 0x3fe5555555555555u) << epoch;
    // The local slot takes a's settled score; b has no slot and gets none.
    ASSERT_EQ(engine.scored_validators.size(), 1u) << epoch;
    EXPECT_EQ(engine.scored_validators[0].score, e.a_effective) << epoch;
    EXPECT_FALSE(engine.scored_validators[0].active) << epoch;
    // b has no slot to read a score from, so its settled score is recovered as the growth of its
    // total: 956 - 466 = 490 in epoch 2.
    EXPECT_EQ(pb.cumulative_score - (epoch > 1 ? epochs[epoch - 2].b_cumulative : 0),
              e.b_effective);
    EXPECT_EQ(engine.current_epoch, static_cast<std::uint64_t>(epoch));
  }
}

TEST(Ranking, HighestFirstTiesInParticipantOrder) {
  ConsensusEngine engine = bare_engine();
  engine.credit_tx_verification(account(1), true);  // 100
  engine.credit_contract_audit(account(2), true);   // 200
  engine.credit_tx_verification(account(3), true);  // 100
  // A participant whose score is 0 is still ranked, in last place, and not left out.
  engine.credit_contract_audit(account(4), false);  // 200 x 0 = 0
  const auto ranking = engine.rank_participants();
  using Entry = std::pair<core::Address, std::uint64_t>;
  EXPECT_EQ(ranking,
            (std::vector<Entry>{
                {account(2), 200}, {account(1), 100}, {account(3), 100}, {account(4), 0}}));
}

TEST(EndEpoch, WithTheRuntimeMinimumNothingIsActivatedOrAdded) {
  ConsensusEngine engine = testing::local_engine(testing::test_key(1));
  for (std::uint8_t i = 1; i <= 30; ++i) {
    for (int k = 0; k < 20; ++k) engine.credit_challenge_response(account(i), true);
    engine.credit_contract_audit(account(i), true);
  }
  engine.end_epoch();
  // The slot is the one local_engine supplies. None of the thirty participants gains one, and the
  // existing slot stays inactive.
  ASSERT_EQ(engine.scored_validators.size(), 1u);
  EXPECT_FALSE(engine.scored_validators[0].active);
}

TEST(EndEpoch, ZeroMinimumActivatesTheFirstCommitteeOfTheRanking) {
  ConsensusConfig config;
  // Scores are unsigned, so with a minimum of 0 even a score of 0 is enough and only the committee
  // size limits who is activated.
  config.min_validator_score = 0;
  ConsensusEngine engine = ConsensusEngine::make(config);
  engine.scored_validators.push_back(ValidatorSlot{7, 3, account(2), false});
  engine.scored_validators.push_back(ValidatorSlot{7, 3, account(200), true});
  for (std::uint8_t i = 1; i <= 25; ++i) engine.ensure_participant(account(i));
  engine.end_epoch();
  // Every rank score is 0, so the first 21 participants in order are activated: account(2)'s
  // existing slot and 20 new ones; account(200) is not among them and is switched off.
  ASSERT_EQ(engine.scored_validators.size(), 22u);
  EXPECT_TRUE(engine.scored_validators[0].active);
  EXPECT_EQ(engine.scored_validators[0].score, 0u);  // its settled score
  EXPECT_FALSE(engine.scored_validators[1].active);
  EXPECT_EQ(engine.scored_validators[1].score, 7u);  // no participant: untouched
  EXPECT_EQ(engine.scored_validators[2], (ValidatorSlot{0, 0, account(1), true}));
  // New slots are appended in ranking order after the two existing ones, so the 21st participant
  // comes last: 2 + 20 = 22 slots.
  EXPECT_EQ(engine.scored_validators.back().address, account(21));
}

TEST(EndEpoch, BansExpireAtTheirEpochBeforeTheCounterAdvances) {
  ConsensusEngine engine = bare_engine();
  engine.current_epoch = 6;
  engine.banned_until[account(1)] = 6;
  engine.banned_until[account(2)] = 7;
  engine.banned_until[account(3)] = 5;
  engine.end_epoch();
  EXPECT_EQ(engine.current_epoch, 7u);
  // Bans are compared with epoch 6, the one that is ending: 5 and 6 go, 7 stays. Had the counter
  // moved to 7 first, the third ban would have ended an epoch early.
  EXPECT_EQ(engine.banned_until, (std::map<core::Address, std::uint64_t>{{account(2), 7}}));
  engine.end_epoch();
  EXPECT_TRUE(engine.banned_until.empty());
}

}  // namespace
}  // namespace orvane::consensus
