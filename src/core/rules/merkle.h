// The merkle rule behind the transactions root and the zelvance root.
#pragma once

#include <span>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/zelvance_proof.h"

namespace orvane::core {

// No leaves: 32 zero bytes. Otherwise pairs are joined level by level, parent =
// SHA-256(left || right), an odd level first repeating its last hash; one leaf is its own root.
Hash merkle_root(std::span<const Hash> leaves);

// ZelvanceProof::hash of each proof, in order.
std::vector<Hash> collect_proof_hashes(std::span<const ZelvanceProof> proofs);

// merkle_root of the proofs' hashes; no proofs give 32 zero bytes, the "commits to nothing" root.
Hash compute_zelvance_root(std::span<const ZelvanceProof> proofs);

}  // namespace orvane::core
