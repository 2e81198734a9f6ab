// A verifiable random function over Ed25519: the proof is the deterministic signature of
// public key || input, and the output is sha256(proof).
#pragma once

#include "core/base/bytes.h"
#include "core/crypto/hash.h"
#include "core/crypto/keys.h"

namespace orvane::core {

struct VrfOutput {
  Bytes proof;  // 64 bytes when made by vrf_prove; checked by vrf_verify
  PublicKey public_key{};
  Hash output;

  friend bool operator==(const VrfOutput&, const VrfOutput&) = default;
};

VrfOutput vrf_prove(const SecretKey& secret, ByteSpan input);
// Checks the proof against the key the VrfOutput carries; callers compare that key with the one
// they expect.
bool vrf_verify(const VrfOutput& vrf, ByteSpan input);

}  // namespace orvane::core
