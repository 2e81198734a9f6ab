// Header assembly and signing: the produced block's header from the final block transactions and
// the values fixed before them, signed by the node's header-signing secret when it holds one.
#pragma once

#include <cstdint>
#include <vector>

#include "core/crypto/hash.h"
#include "core/crypto/keys.h"
#include "core/records/address.h"
#include "core/records/block.h"
#include "core/records/header.h"
#include "core/records/transaction.h"
#include "core/records/zelvance_proof.h"

namespace orvane::node {

struct HeaderInputs {
  std::uint64_t height = 0;
  std::uint64_t timestamp = 0;
  core::Hash parent_hash;    // the tip's hash
  core::Hash state_root;     // the chain state's root before this block; zero without one
  core::Address proposer;    // the miner address
  core::VrfProof vrf_proof;  // the leadership proof, unchanged
  std::vector<core::ZelvanceProof> zelvance_proofs;  // the work proofs the block carries
};

// Version 1, the transactions root over the transactions' ids in block order, the zelvance root
// over the proofs' hashes (all zero without proofs), and with a secret its public key and,
// written last, its signature of the signing bytes; without one a zero key and no signature. The
// block carries the inputs' proofs and no attestations.
core::Block assemble_block(std::vector<core::Transaction> transactions, HeaderInputs inputs,
                           const core::SecretKey* header_signing_secret);

}  // namespace orvane::node
