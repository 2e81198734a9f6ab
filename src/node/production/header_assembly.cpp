/*
 * Turns the chosen transactions and the prepared inputs into a block: the header is filled first,
 * then signed if a secret is given, and the lists move into the block last.
 */
#include "node/production/header_assembly.h"

#include <utility>

#include "core/rules/merkle.h"

namespace orvane::node {

core::Block assemble_block(std::vector<core::Transaction> transactions, HeaderInputs inputs,
                           const core::SecretKey* header_signing_secret) {
  core::Block block;
  core::BlockHeader& header = block.header;
  header.version = 1;
  header.height = inputs.height;
  header.parent_hash = inputs.parent_hash;
  header.state_root = inputs.state_root;
  // Both roots read lists that are moved from below, so they must be computed before those moves.
  header.transactions_root = core::merkle_root(core::collect_transaction_hashes(transactions));
  // All zero without proofs, as every peer expects of a block that carries none.
  header.zelvance_root = core::compute_zelvance_root(inputs.zelvance_proofs);
  header.timestamp = inputs.timestamp;
  header.proposer = inputs.proposer;
  header.vrf_proof = std::move(inputs.vrf_proof);
  if (header_signing_secret != nullptr) {
    header.proposer_pubkey = core::public_key_from_secret(*header_signing_secret);
    // Signing comes after the other header fields are set; changing a signed field later would
    // invalidate the signature.
    const core::Signature signature =
        core::sign_message(*header_signing_secret, header.signing_bytes());
    header.signature.assign(signature.begin(), signature.end());
  }
  block.transactions = std::move(transactions);
  block.zelvance_proofs = std::move(inputs.zelvance_proofs);
  return block;
}

}  // namespace orvane::node
