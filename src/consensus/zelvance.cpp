// Zelvance proof verification and crediting.
#include <algorithm>

#include "consensus/engine.h"
#include "core/codec/codec.h"
#include "core/crypto/keys.h"

namespace orvane::consensus {

namespace {

// Inclusive upper bound: a score of 10000 is accepted and 10001 is refused.
constexpr std::uint32_t kMaxQuality = 10000;
// Also inclusive: 5000 counts as a good proof, 4999 does not.
constexpr std::uint32_t kGoodQuality = 5000;

core::Result<void> zelvance_failure(const char* message) {
  return core::fail(core::CoreError::zelvance_error(message));
}

}  // namespace

// Changes nothing, which lets credit_block_proofs and verify_zelvance_proof share it. The field
// checks come first, so the costly signature verification runs only for a proof that has passed
// all of them.
core::Result<void> ConsensusEngine::check_zelvance_proof(const core::ZelvanceProof& proof) const {
  const auto ban = banned_until.find(proof.participant);
  // The ban's epoch is exclusive: the participant may submit again once current_epoch reaches it,
  // even if the entry has not been erased yet.
  if (ban != banned_until.end() && current_epoch < ban->second) {
    return zelvance_failure("Participant is banned");
  }
  const core::AddressPayload payload = proof.participant.payload();
  if (std::all_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b == 0; })) {
    return zelvance_failure("Zelvance proof has zero participant");
  }
  if (proof.quality_score > kMaxQuality)
    return zelvance_failure("Zelvance proof quality out of range");
  if (proof.proof_data.empty()) return zelvance_failure("Zelvance proof has no proof data");

  // Only a 64-byte Ed25519 signature by the participant's payload key over payload || quality
  // passes. Letting proof data of another length through unchecked would let anyone claim work
  // for any participant.
  if (proof.proof_data.size() != 64) return zelvance_failure("Invalid zelvance proof signature");
  // The payload is used twice, as the start of the signed message and as the public key below.
  // Signer and verifier must build the same bytes, payload first and then the quality score as a
  // u32.
  core::Bytes message(payload.begin(), payload.end());
  core::Writer(message).u32(proof.quality_score);
  core::Signature signature;
  // Relies on the length check above; longer proof data would be copied past the end of the
  // fixed-size signature.
  std::copy(proof.proof_data.begin(), proof.proof_data.end(), signature.begin());
  if (!core::verify_signature(payload, message, signature)) {
    return zelvance_failure("Invalid zelvance proof signature");
  }
  return {};
}

// Credits only after the check has passed, so an error means that no score was touched.
core::Result<void> ConsensusEngine::verify_zelvance_proof(const core::ZelvanceProof& proof) {
  if (auto checked = check_zelvance_proof(proof); !checked) return checked;
  credit_zelvance_proof(proof);
  return {};
}

// Does no checking of its own; both callers run check_zelvance_proof first. Quality is reduced to
// the good flag here, and attestations and the record-only activities ignore it.
void ConsensusEngine::credit_zelvance_proof(const core::ZelvanceProof& proof) {
  const bool good = proof.quality_score >= kGoodQuality;
  using Activity = core::ZelvanceActivity;
  switch (proof.activity_type) {
    case Activity::TxVerification: credit_tx_verification(proof.participant, good); break;
    case Activity::BlockAttestation:
      credit_block_attestation(proof.participant);
      // The attestation count lives on the validator slot, so a participant without one gets the
      // points but no count, and no slot is created.
      if (ValidatorSlot* slot = find_slot(proof.participant)) slot->attestations += 1;
      break;
    case Activity::ContractAudit: credit_contract_audit(proof.participant, good); break;
    case Activity::ChallengeResponse: credit_challenge_response(proof.participant, good); break;
    // These three earn no points and count no proof, so they do not keep a streak alive; they only
    // make sure that the participant has a record.
    case Activity::NetworkReport:
    case Activity::Governance:
    case Activity::ComplianceWitness: ensure_participant(proof.participant); break;
  }
}

// A proof that fails the check is skipped without an error, and the rest of the block's proofs are
// still credited.
void ConsensusEngine::credit_block_proofs(const core::Block& block) {
  for (const core::ZelvanceProof& proof : block.zelvance_proofs) {
    if (check_zelvance_proof(proof)) credit_zelvance_proof(proof);
  }
}

}  // namespace orvane::consensus
