/*
 * Fixes the attestation's field order on the wire: 50 + (8 + signature length) + 8 + 32 bytes.
 */
#include "core/records/attestation.h"

#include <tuple>

#include "core/codec/record_codec.h"

namespace orvane::core {

template <>
struct RecordInfo<Attestation> {
  static auto fields(auto& a) { return std::tie(a.attester, a.signature, a.timestamp, a.pubkey); }
};

ORVANE_RECORD_CODEC_MEMBERS(Attestation)

}  // namespace orvane::core
