#include "core/records/zelvance_proof.h"

#include <array>

#include <fmt/format.h>

#include "core/records/header.h"
#include "core/crypto/sha256.h"

namespace orvane::core {
namespace {

// u32 activity + 50-byte address + u32 score + the proof data's u64 length.
constexpr std::uint64_t kFixedSize = 66;

constexpr std::array<std::string_view, kZelvanceActivityCount> kActivityNames = {
    "TxVerification", "BlockAttestation", "ContractAudit",    "NetworkReport",
    "ChallengeResponse", "Governance",    "ComplianceWitness",
};

}  // namespace

std::string_view zelvance_activity_name(ZelvanceActivity activity) {
  const auto index = static_cast<std::uint32_t>(activity);
  return index < kActivityNames.size() ? kActivityNames[index] : std::string_view("?");
}

std::uint64_t ZelvanceProof::encoded_size() const { return kFixedSize + proof_data.size(); }

void ZelvanceProof::encode(Writer& w) const {
  w.enum_tag(static_cast<std::uint32_t>(activity_type));
  participant.encode(w);
  w.u32(quality_score);
  w.byte_string(proof_data);
}

DecodeResult<ZelvanceProof> ZelvanceProof::decode(Reader& r) {
  ZelvanceProof p;
  auto activity = r.enum_tag(kZelvanceActivityCount);
  if (!activity) return std::unexpected(activity.error());
  p.activity_type = static_cast<ZelvanceActivity>(*activity);
  auto participant = Address::decode(r);
  if (!participant) return std::unexpected(participant.error());
  p.participant = *participant;
  auto score = r.u32();
  if (!score) return std::unexpected(score.error());
  p.quality_score = *score;
  auto data = r.byte_string();
  if (!data) return std::unexpected(data.error());
  p.proof_data = std::move(*data);
  return p;
}

Hash ZelvanceProof::hash() const { return sha256(to_bytes()); }

std::string ZelvanceProof::debug() const {
  return fmt::format(
      "ZelvanceProof {{ activity_type: {}, participant: {}, quality_score: {}, proof_data: {} }}",
      zelvance_activity_name(activity_type), participant.to_string(), quality_score,
      debug_byte_list(proof_data));
}

}  // namespace orvane::core
