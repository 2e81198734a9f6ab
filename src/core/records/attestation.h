// A committee member's signed attestation of a block header.
#pragma once

#include <array>
#include <cstdint>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"

namespace orvane::core {

// Which attestations count is for consensus to decide; the record takes a signature of any length.
struct Attestation {
  Address attester;
  Bytes signature;              // 64 bytes when present
  std::uint64_t timestamp = 0;  // Unix seconds
  std::array<std::uint8_t, 32> pubkey{};

  // 98 + signature length.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  static DecodeResult<Attestation> decode(Reader& r);

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

}  // namespace orvane::core
