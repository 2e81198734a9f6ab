// Work-proof scores: crediting, settlement, ranking and the epoch transition.
#include <algorithm>

#include "consensus/detail/score_math.h"
#include "consensus/engine.h"
#include "core/records/zelvance_proof.h"

namespace orvane::consensus {

namespace {

// A flat award: unlike the activities that go through credit_scaled, attestations do not use
// zelvance_multipliers.
constexpr std::uint64_t kAttestationPoints = 120;
constexpr double kBasePoints = 100.0;
constexpr double kStreakEpochs = 10.0;
constexpr double kHistoryScale = 1'000'000.0;

// The enum's numeric value is the index into zelvance_multipliers, so the order of the two has to
// agree.
std::size_t tag(core::ZelvanceActivity activity) { return static_cast<std::size_t>(activity); }

ParticipantScore fresh_participant(const core::Address& address) {
  ParticipantScore p;
  p.address = address;
  return p;
}

}  // namespace

ParticipantScore* ConsensusEngine::find_participant(const core::Address& address) {
  return participants.find(address);
}

// Linear search. The pointer refers into scored_validators, which end_epoch may extend, so look
// the slot up again rather than keeping it.
ValidatorSlot* ConsensusEngine::find_slot(const core::Address& address) {
  auto it = std::find_if(scored_validators.begin(), scored_validators.end(),
                         [&](const ValidatorSlot& s) { return s.address == address; });
  return it == scored_validators.end() ? nullptr : &*it;
}

// Adds one proof worth the activity's multiplier times 100 points, so a multiplier of 1.5 gives
// 150. The points do not depend on good; a poor proof lowers the score only through quality_ratio,
// the factor applied at settlement.
void ConsensusEngine::credit_scaled(std::size_t activity, const core::Address& address, bool good,
                                    bool create_missing) {
  const std::uint64_t a = detail::saturating_u64(zelvance_multipliers[activity] * kBasePoints);
  if (ParticipantScore* p = find_participant(address)) {
    p->points += a;
    p->proofs += 1;
    if (good) p->good_proofs += 1;
    p->quality_ratio = detail::quality_ratio_of(p->good_proofs, p->proofs);
    return;
  }
  // Without create_missing an unknown address earns nothing and no record is made for it.
  if (!create_missing) return;
  ParticipantScore p = fresh_participant(address);
  p.points = a;
  p.quality_ratio = good ? 1.0 : 0.0;
  p.proofs = 1;
  p.good_proofs = good ? 1 : 0;
  participants.add(p);
}

void ConsensusEngine::credit_tx_verification(const core::Address& address, bool good) {
  credit_scaled(tag(core::ZelvanceActivity::TxVerification), address, good, true);
}

void ConsensusEngine::credit_contract_audit(const core::Address& address, bool good) {
  credit_scaled(tag(core::ZelvanceActivity::ContractAudit), address, good, true);
}

// The one scaled activity that cannot introduce a participant: a response counts only for an
// address that already has a record.
void ConsensusEngine::credit_challenge_response(const core::Address& address, bool good) {
  credit_scaled(tag(core::ZelvanceActivity::ChallengeResponse), address, good, false);
}

// Carries no quality flag: every attestation counts as a good proof and so can only hold or raise
// the ratio.
void ConsensusEngine::credit_block_attestation(const core::Address& address) {
  if (ParticipantScore* p = find_participant(address)) {
    p->points += kAttestationPoints;
    p->proofs += 1;
    p->good_proofs += 1;
    p->quality_ratio = detail::quality_ratio_of(p->good_proofs, p->proofs);
    return;
  }
  ParticipantScore p = fresh_participant(address);
  p.points = kAttestationPoints;
  p.proofs = 1;
  p.good_proofs = 1;
  participants.add(p);
}

void ConsensusEngine::ensure_participant(const core::Address& address) {
  if (find_participant(address) == nullptr) participants.add(fresh_participant(address));
}

// Turns each participant's epoch counters into an effective score, adds it to the running total
// and clears the counters. Calling it twice in a row would settle an empty epoch the second time
// and reset every streak.
std::vector<std::pair<std::uint64_t, core::Address>> ConsensusEngine::settle_epoch() {
  std::vector<std::pair<std::uint64_t, core::Address>> settled;
  settled.reserve(participants.size());
  for (ParticipantScore& p : participants) {
    // Both multipliers use the streak and total from before this epoch, since those are updated
    // further down. A streak of 5 gives 1.25 and 10 or more gives the cap of 1.5; a total of
    // 250,000 gives 1.25 and 1,000,000 or more gives 2.0.
    p.streak_multiplier = 1.0 + 0.5 * std::fmin(detail::to_f64(p.streak) / kStreakEpochs, 1.0);
    p.history_multiplier =
        1.0 + 1.0 * std::fmin(detail::to_f64(p.cumulative_score) / kHistoryScale, 1.0);
    p.quality_ratio = detail::quality_ratio_of(p.good_proofs, p.proofs);
    const std::uint64_t effective = detail::weighted_score(
        p.quality_ratio, p.points, p.streak_multiplier, p.history_multiplier);
    p.cumulative_score += effective;
    // One epoch without a proof sends the streak back to 0. Points play no part in this, so it
    // must run before proofs is cleared.
    p.streak = p.proofs > 0 ? p.streak + 1 : 0;
    settled.emplace_back(effective, p.address);
    p.points = 0;
    p.proofs = 0;
    p.good_proofs = 0;
  }
  return settled;
}

// Scores the points gathered so far with the multipliers stored by the last settlement, without
// changing anything. The stable sort leaves equal scores in the order participants are iterated.
std::vector<std::pair<core::Address, std::uint64_t>> ConsensusEngine::rank_participants() const {
  std::vector<std::pair<core::Address, std::uint64_t>> ranking;
  ranking.reserve(participants.size());
  for (const ParticipantScore& p : participants) {
    ranking.emplace_back(p.address,
                         detail::weighted_score(p.quality_ratio, p.points, p.streak_multiplier,
                                                p.history_multiplier));
  }
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranking;
}

void ConsensusEngine::end_epoch() {
  // Settled scores reach only addresses that already have a slot; a slot whose address is not a
  // participant keeps its earlier score.
  for (const auto& [effective, address] : settle_epoch()) {
    if (ValidatorSlot* slot = find_slot(address)) slot->score = effective;
  }
  // Taken after settlement cleared the points, so every rank score here is 0 and, with a
  // non-zero minimum score, nothing is activated.
  const auto ranking = rank_participants();
  // Every slot is switched off first, so one that misses the ranking cut or the minimum score
  // below does not stay active from the previous epoch.
  for (ValidatorSlot& slot : scored_validators) slot.active = false;
  const std::size_t considered =
      std::min<std::uint64_t>(ranking.size(), config.attestation_committee);
  for (std::size_t i = 0; i < considered; ++i) {
    const auto& [address, score] = ranking[i];
    if (score < config.min_validator_score) continue;
    if (ValidatorSlot* slot = find_slot(address)) {
      slot->active = true;
    } else {
      scored_validators.push_back(ValidatorSlot{score, 0, address, true});
    }
  }
  // Runs before the epoch advances. A ban until 7 survives the end of epoch 6 and is erased at the
  // end of epoch 7; in between it has no effect, because check_zelvance_proof refuses only while
  // the current epoch is below 7.
  std::erase_if(banned_until, [&](const auto& entry) { return entry.second <= current_epoch; });
  current_epoch += 1;
}

}  // namespace orvane::consensus
