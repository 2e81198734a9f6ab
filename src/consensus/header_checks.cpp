#include "consensus/detail/header_checks.h"

#include <algorithm>

#include "consensus/election.h"
#include "core/crypto/keys.h"

namespace orvane::consensus::detail {

core::VrfOutput to_vrf_output(const core::VrfProof& proof) {
  core::VrfOutput out;
  out.proof = proof.proof;
  std::copy_n(proof.public_key.begin(), std::min<std::size_t>(proof.public_key.size(), 32),
              out.public_key.begin());
  out.output.bytes = proof.output;
  return out;
}

HeaderFault header_fault(const core::BlockHeader& header, const core::Address& proposer,
                         const core::VrfProof& vrf_proof, std::uint64_t height,
                         bool check_signature) {
  if (vrf_proof.public_key.size() != 32) return HeaderFault::VrfKeyLength;
  const core::VrfOutput vrf = to_vrf_output(vrf_proof);
  if (!core::vrf_verify(vrf, epoch_vrf_input(height).span())) return HeaderFault::VrfProof;
  // Kept as every peer has it: a validator's VRF key is derived from its public address
  // payload, so anyone can compute it and the seed is predictable.
  if (core::keypair_from_seed(proposer.payload()).public_key != vrf.public_key) {
    return HeaderFault::VrfKeyMismatch;
  }
  if (!check_signature) return HeaderFault::None;
  if (header.signature.size() != 64) return HeaderFault::SignatureLength;
  if (core::address_from_public_key(header.proposer_pubkey) != proposer) {
    return HeaderFault::ProposerKey;
  }
  core::Signature signature;
  std::copy(header.signature.begin(), header.signature.end(), signature.begin());
  if (!core::verify_signature(header.proposer_pubkey, header.signing_bytes(), signature)) {
    return HeaderFault::Signature;
  }
  return HeaderFault::None;
}

}  // namespace orvane::consensus::detail
