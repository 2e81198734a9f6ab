// Offenses, bans and slash evidence.
#include <algorithm>

#include "consensus/detail/header_checks.h"
#include "consensus/detail/score_math.h"
#include "consensus/election.h"
#include "consensus/engine.h"
#include "core/crypto/keys.h"
#include "core/crypto/sha256.h"
#include "core/crypto/vrf.h"

namespace orvane::consensus {

// Logs the offense and sets any ban before looking for a score to cut. An offender with no
// participant entry therefore stays recorded and banned even though the call returns an error.
core::Result<void> ConsensusEngine::record_offense(const core::Address& offender,
                                                   core::SlashOffense offense) {
  const bool equivocation = offense != core::SlashOffense::Downtime;
  const double factor = equivocation ? equivocation_penalty_factor : downtime_penalty_factor;
  // Downtime carries no ban: its record ends in the epoch it was made, and banned_until is left
  // untouched.
  const std::uint64_t ban = equivocation ? equivocation_ban_epochs : 0;
  const std::uint64_t epoch = current_epoch;
  offense_log.push_back(
      OffenseRecord{epoch, epoch + ban, factor, offender, static_cast<std::uint8_t>(offense)});
  if (ban > 0) banned_until[offender] = epoch + ban;

  ParticipantScore* p = find_participant(offender);
  if (p == nullptr) return core::fail(core::CoreError::unknown("Participant not found"));
  // The product is truncated to an integer: with a factor of 0.5, 101 points give 50.5, so 50 are
  // taken and 51 remain.
  const std::uint64_t penalty = detail::saturating_u64(factor * detail::to_f64(p->points));
  // Stops at zero, since a penalty above the points would wrap the unsigned subtraction.
  p->points = penalty > p->points ? 0 : p->points - penalty;
  p->quality_ratio = detail::quality_ratio_of(p->good_proofs, p->proofs);
  return {};
}

// Identifies evidence by offender, offense and the two header hashes. The same pair under another
// offense gets a different id; a missing header yields a default Hash instead of a digest.
core::Hash SlashEvidence::evidence_id(const core::SlashEvidencePayload& payload) {
  if (!payload.header_a || !payload.header_b) return core::Hash{};
  core::Hash lo = payload.header_a->hash();
  core::Hash hi = payload.header_b->hash();
  // Sorting the hashes gives the same id whichever header is named first.
  if (hi < lo) std::swap(lo, hi);
  const core::AddressPayload offender = payload.offender.payload();
  core::Bytes message(offender.begin(), offender.end());
  message.push_back(static_cast<std::uint8_t>(payload.offense));
  message.insert(message.end(), lo.bytes.begin(), lo.bytes.end());
  message.insert(message.end(), hi.bytes.begin(), hi.bytes.end());
  return core::sha256(message);
}

bool verify_header_authenticity(const core::BlockHeader& header) {
  const core::VrfProof& vrf = header.vrf_proof;
  // Either part being empty is enough to fail here, at height 0 too, unlike the leader check,
  // which may accept a proof with both parts empty.
  if (vrf.public_key.empty() || vrf.proof.empty()) return false;
  // The signature is asked for at every height: the VRF key derives from the public address,
  // so a VRF proof alone is anyone's to make, and an unsigned header says nothing of its proposer.
  return detail::header_fault(header, header.proposer, vrf, header.height, true) ==
         detail::HeaderFault::None;
}

// Tests the cheap conditions on the pair first and leaves the cryptographic checks of both headers
// to the end.
bool ConsensusEngine::verify_slash_evidence(const core::SlashEvidencePayload& payload) {
  if (payload.offense == core::SlashOffense::Downtime) return false;
  if (!payload.header_a || !payload.header_b) return false;
  const core::BlockHeader& a = *payload.header_a;
  const core::BlockHeader& b = *payload.header_b;
  // Height 0 is the genesis every node shares, proposed by nobody's choice: no header there
  // convicts anyone.
  if (a.height == 0 || b.height == 0) return false;
  if (a.proposer != payload.offender || b.proposer != payload.offender) return false;
  // One header given twice shows no conflict, so the two must differ in hash.
  if (a.hash() == b.hash()) return false;
  if (payload.offense == core::SlashOffense::DoubleSign) {
    if (a.height != b.height) return false;
  } else if (a.parent_hash != b.parent_hash || a.parent_hash.is_zero()) {
    // Offenses other than DoubleSign need two headers on the same non-zero parent; their heights
    // are not compared.
    return false;
  }
  return verify_header_authenticity(a) && verify_header_authenticity(b);
}

}  // namespace orvane::consensus
