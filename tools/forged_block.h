// Blocks a stranger can make for the end-to-end attack scenarios: empty blocks at any height on
// any parent, with a proposer's VRF proof (its key is derived from the public address, so anyone
// can make it) and a signature by a key of the forger's choosing, or a signature broken after it.
#pragma once

#include <cstdint>

#include "core/crypto/hash.h"
#include "core/crypto/keys.h"
#include "core/records/block.h"

namespace orvane::tools {

struct ForgedBlockRequest {
  std::uint64_t height = 0;
  core::Hash parent;
  std::uint64_t timestamp = 0;
  // The key that signs the header; its account is the block's proposer.
  core::SecretKey signer{};
  // Flips a bit of the signature once made, so that the header names its proposer truly but its
  // signature does not verify.
  bool break_signature = false;
};

// An empty block (no transactions, no proofs, no attestations) as the request describes it.
core::Block forge_block(const ForgedBlockRequest& request);

}  // namespace orvane::tools
