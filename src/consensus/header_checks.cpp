#include "consensus/detail/header_checks.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "consensus/election.h"
#include "core/crypto/keys.h"

namespace orvane::consensus::detail {

namespace {

// Proposers whose derived VRF key is remembered; past this many the memory starts again.
constexpr std::size_t kRememberedProposerKeys = 4096;

// The VRF public key derived from the proposer's address payload. Deriving it costs a key
// generation, as much as the proof's own check, while a chain has few proposers: remembered, on
// every thread that checks headers. Only the public half is kept.
core::PublicKey derived_vrf_key(const core::Address& proposer) {
  // Never destroyed: the header-checking threads live until the process ends.
  struct Keys {
    std::mutex lock;
    std::map<core::Address, core::PublicKey> by_proposer;
  };
  static Keys* const keys = new Keys;
  {
    std::lock_guard guard(keys->lock);
    if (const auto found = keys->by_proposer.find(proposer); found != keys->by_proposer.end()) {
      return found->second;
    }
  }
  const core::PublicKey key = core::keypair_from_seed(proposer.payload()).public_key;
  std::lock_guard guard(keys->lock);
  if (keys->by_proposer.size() >= kRememberedProposerKeys) keys->by_proposer.clear();
  keys->by_proposer.emplace(proposer, key);
  return key;
}

}  // namespace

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
  if (derived_vrf_key(proposer) != vrf.public_key) {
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
