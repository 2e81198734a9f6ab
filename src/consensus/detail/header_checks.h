// The cryptographic checks of a header, shared by the leader check and the slash-evidence check.
#pragma once

#include <cstdint>

#include "core/crypto/vrf.h"
#include "core/records/address.h"
#include "core/records/header.h"

namespace orvane::consensus::detail {

enum class HeaderFault {
  None,
  VrfKeyLength,     // the VRF key is not 32 bytes
  VrfProof,         // the VRF proof does not verify over the height's epoch input
  VrfKeyMismatch,   // the VRF key is not the one derived from the proposer
  SignatureLength,  // the header signature is not 64 bytes
  ProposerKey,      // proposer_pubkey does not derive the proposer
  Signature,        // the signature of the signing bytes does not verify
};

// The VRF proof as the VRF primitive takes it; the key must be 32 bytes.
core::VrfOutput to_vrf_output(const core::VrfProof& proof);

// The first fault of `vrf_proof` for `proposer` at `height`, then, when `check_signature`, of
// the header's signature. None when everything holds.
HeaderFault header_fault(const core::BlockHeader& header, const core::Address& proposer,
                         const core::VrfProof& vrf_proof, std::uint64_t height,
                         bool check_signature);

// header_fault, answered at once for a header whose own proofs are remembered to hold
// (header_proofs.h) when asked about its own proposer, proof and height; a pass of the whole
// check is remembered.
HeaderFault checked_header_fault(const core::BlockHeader& header, const core::Address& proposer,
                                 const core::VrfProof& vrf_proof, std::uint64_t height,
                                 bool check_signature);

}  // namespace orvane::consensus::detail
