#include "core/crypto/vrf.h"

#include <algorithm>

#include "core/crypto/sha256.h"

namespace orvane::core {
namespace {

Bytes vrf_message(const PublicKey& public_key, ByteSpan input) {
  Bytes message;
  message.reserve(public_key.size() + input.size());
  message.insert(message.end(), public_key.begin(), public_key.end());
  message.insert(message.end(), input.begin(), input.end());
  return message;
}

}  // namespace

VrfOutput vrf_prove(const SecretKey& secret, ByteSpan input) {
  VrfOutput out;
  out.public_key = public_key_from_secret(secret);
  const Signature proof = sign_message(secret, vrf_message(out.public_key, input));
  out.proof.assign(proof.begin(), proof.end());
  out.output = sha256(out.proof);
  return out;
}

bool vrf_verify(const VrfOutput& vrf, ByteSpan input) {
  // A key that does not decode, a proof of the wrong length and a failed signature all end in
  // false; verify_signature covers the first, so only the length is tested up front.
  if (vrf.proof.size() != 64) return false;
  Signature proof;
  std::copy(vrf.proof.begin(), vrf.proof.end(), proof.begin());
  if (!verify_signature(vrf.public_key, vrf_message(vrf.public_key, input), proof)) return false;
  return sha256(vrf.proof) == vrf.output;
}

}  // namespace orvane::core
