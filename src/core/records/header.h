// The block header and the proposer's VRF proof: records, record codec, identity hash and the
// bytes a proposer signs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/codec/debug_text.h"
#include "core/crypto/hash.h"

namespace orvane::core {

// The proposer's leader-election proof. Any lengths are accepted here; consensus checks them.
struct VrfProof {
  Bytes public_key;  // 32 bytes when present
  Bytes proof;       // 64 bytes when present
  std::array<std::uint8_t, 32> output{};

  // 48 + key length + proof length.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  static DecodeResult<VrfProof> decode(Reader& r);

  // VrfProof { public_key: [..], proof: [..], output: [..] }
  std::string debug() const;

  // The JSON object { "output", "proof", "public_key" } with every byte as a number.
  nlohmann::json to_json() const;
  // The object, or its 3 values as an array in field order; the error is a SerializationError
  // whose message() is the reader's text.
  static Result<VrfProof> from_json(const nlohmann::json& value);

  friend bool operator==(const VrfProof&, const VrfProof&) = default;
};

struct BlockHeader {
  std::uint32_t version = 0;
  std::uint64_t height = 0;
  Hash parent_hash;
  Hash state_root;
  Hash transactions_root;
  Hash zelvance_root;  // all zero: the header does not commit to its proofs
  std::uint64_t timestamp = 0;
  Address proposer;
  VrfProof vrf_proof;
  std::array<std::uint8_t, 32> proposer_pubkey{};
  Bytes signature;  // 64 bytes when signed; empty at genesis

  // 286 + VRF key length + VRF proof length + signature length.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  Bytes to_bytes() const { return core::to_bytes(*this); }
  static DecodeResult<BlockHeader> decode(Reader& r);

  // The block id: SHA-256 of the full encoding, signature included.
  Hash hash() const;
  // What the proposer signs: version, height, the four roots, timestamp, the proposer's 32-byte
  // payload, the VRF output, then the VRF proof and the VRF key, each raw and without lengths.
  // `proposer_pubkey` and `signature` are not covered, so signing does not depend on the hash.
  Bytes signing_bytes() const;

  // BlockHeader { version: 1, height: 0, parent_hash: 0x.., ..., signature: [] }
  std::string debug() const;

  // One member per field under the field's name; hashes, keys, the address and byte strings as
  // arrays of numbers. Cannot fail.
  nlohmann::json to_json() const;
  // The object, or its 11 values as an array in field order. Unknown keys are skipped. The error
  // is a SerializationError whose message() is the reader's text ("missing field `version`",
  // "invalid length 31, expected an array of length 32", ...). No header rule is applied.
  static Result<BlockHeader> from_json(const nlohmann::json& value);

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

}  // namespace orvane::core
