// Zelvance (useful-work) proofs: carried by blocks and transactions, and sent alone by peers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/codec/enum_names.h"
#include "core/crypto/hash.h"

namespace orvane::core {

enum class ZelvanceActivity : std::uint32_t {
  TxVerification,
  BlockAttestation,
  ContractAudit,
  NetworkReport,
  ChallengeResponse,
  Governance,
  ComplianceWitness,
};

inline constexpr std::uint32_t kZelvanceActivityCount = 7;

template <>
struct EnumInfo<ZelvanceActivity> {
  static constexpr std::array<std::string_view, kZelvanceActivityCount> kNames{
      "TxVerification",    "BlockAttestation", "ContractAudit",     "NetworkReport",
      "ChallengeResponse", "Governance",       "ComplianceWitness",
  };
  static constexpr std::string_view kUnknownName = "?";
};

// The variant name, which is also its debug text ("TxVerification").
std::string_view zelvance_activity_name(ZelvanceActivity activity);

struct ZelvanceProof {
  ZelvanceActivity activity_type = ZelvanceActivity::TxVerification;
  Address participant;
  std::uint32_t quality_score = 0;  // range checked by consensus, not here
  Bytes proof_data;

  // 66 + proof data length.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  Bytes to_bytes() const { return core::to_bytes(*this); }
  // The activity index is tested as soon as it is read, before the participant.
  static DecodeResult<ZelvanceProof> decode(Reader& r);
  // One proof from the start of `input`; failures read "deserialize: {text}".
  static DecodeResult<ZelvanceProof> from_bytes(ByteSpan input) {
    return core::from_bytes<ZelvanceProof>(input);
  }

  // SHA-256 of the encoding; the leaf of the zelvance root.
  Hash hash() const;

  std::string debug() const;

  friend bool operator==(const ZelvanceProof&, const ZelvanceProof&) = default;
};

}  // namespace orvane::core
