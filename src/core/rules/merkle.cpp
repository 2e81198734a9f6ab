/*
 * Reduces a list of hashes to one root by hashing neighbours until a single hash remains. The
 * proof root feeds each proof's own hash through the same reduction, so the order of the proofs
 * matters.
 */
#include "core/rules/merkle.h"

#include <algorithm>
#include <array>

#include "core/crypto/sha256.h"

namespace orvane::core {

Hash merkle_root(std::span<const Hash> leaves) {
  // Without this return, front() below would be called on an empty vector.
  if (leaves.empty()) return Hash{};
  std::vector<Hash> level(leaves.begin(), leaves.end());
  std::array<std::uint8_t, 64> pair;
  while (level.size() > 1) {
    // Keeps i + 1 in range below: three hashes a, b, c become a, b, c, c and give two parents.
    if (level.size() % 2 != 0) level.push_back(level.back());
    std::vector<Hash> next;
    next.reserve(level.size() / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      std::copy(level[i].bytes.begin(), level[i].bytes.end(), pair.begin());
      std::copy(level[i + 1].bytes.begin(), level[i + 1].bytes.end(), pair.begin() + 32);
      next.push_back(sha256(pair));
    }
    level = std::move(next);
  }
  return level.front();
}

std::vector<Hash> collect_proof_hashes(std::span<const ZelvanceProof> proofs) {
  std::vector<Hash> out;
  out.reserve(proofs.size());
  for (const ZelvanceProof& proof : proofs) out.push_back(proof.hash());
  return out;
}

Hash compute_zelvance_root(std::span<const ZelvanceProof> proofs) {
  return merkle_root(collect_proof_hashes(proofs));
}

}  // namespace orvane::core
