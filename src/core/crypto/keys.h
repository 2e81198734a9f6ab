// Ed25519 key pairs, signing and verification.
#pragma once

#include <array>
#include <cstdint>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/crypto/hash.h"

namespace orvane::core {

using SecretKey = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;  // R (32 bytes) then S (little-endian scalar)

struct Keypair {
  SecretKey secret{};
  PublicKey public_key{};

  // The 64 bytes secret || public key, the form in which a key pair is handed over as one block.
  std::array<std::uint8_t, 64> to_block() const;

  friend bool operator==(const Keypair&, const Keypair&) = default;
};

// A fresh random secret from a per-thread generator seeded from the OS; the process ends with a
// fatal error when the OS random source cannot be read.
Keypair generate_keypair();
// The key pair whose secret is sha256(seed); any seed length, including empty.
Keypair keypair_from_seed(ByteSpan seed);
PublicKey public_key_from_secret(const SecretKey& secret);
// The account address whose payload is sha256(public key).
Address address_from_public_key(const PublicKey& public_key);

// Pure, deterministic Ed25519 (no context, no pre-hash).
Signature sign_message(const SecretKey& secret, ByteSpan message);
// Cofactorless, permissive verification: [S]B - [k]A must encode to the signature's R bytes.
// Non-canonical key encodings and small-order keys or R are accepted; S >= L is refused.
bool verify_signature(const PublicKey& public_key, ByteSpan message, const Signature& signature);
// The same verdict from libcrypto alone, which verify_signature asks only when its faster check
// says no: what that check is measured and proved against.
bool verify_signature_by_libcrypto(const PublicKey& public_key, ByteSpan message,
                                   const Signature& signature);
// verify_signature over a 32-byte digest.
bool verify_signature_32(const PublicKey& public_key, const Hash& digest,
                         const Signature& signature);

}  // namespace orvane::core
