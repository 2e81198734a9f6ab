/*
 * Describes a proof to the shared record codec through one field list, names its activity for
 * display, and hashes the encoded bytes, so a change to the encoding also changes each proof's
 * hash.
 */
#include "core/records/zelvance_proof.h"

#include <tuple>

#include "core/codec/record_codec.h"
#include "core/crypto/sha256.h"

namespace orvane::core {

template <>
struct RecordInfo<ZelvanceProof> {
  static constexpr std::string_view kName = "ZelvanceProof";
  // Names pair with the members tied below by position; keep both in the same order.
  static constexpr std::array<std::string_view, 4> kFieldNames{"activity_type", "participant",
                                                               "quality_score", "proof_data"};
  static auto fields(auto& p) {
    return std::tie(p.activity_type, p.participant, p.quality_score, p.proof_data);
  }
};

std::string_view zelvance_activity_name(ZelvanceActivity activity) {
  using Names = EnumInfo<ZelvanceActivity>;
  const auto index = static_cast<std::uint32_t>(activity);
  // A value cast from 7 or more gives "?" instead of reading past the table.
  return index < Names::kNames.size() ? Names::kNames[index] : Names::kUnknownName;
}

ORVANE_DESCRIBED_RECORD_MEMBERS(ZelvanceProof)

Hash ZelvanceProof::hash() const { return sha256(to_bytes()); }

}  // namespace orvane::core
