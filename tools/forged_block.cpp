#include "tools/forged_block.h"

#include "consensus/election.h"
#include "core/crypto/vrf.h"
#include "core/rules/merkle.h"

namespace orvane::tools {

core::Block forge_block(const ForgedBlockRequest& request) {
  core::Block block;
  core::BlockHeader& h = block.header;
  h.version = 1;
  h.height = request.height;
  h.parent_hash = request.parent;
  h.timestamp = request.timestamp;
  h.transactions_root = core::merkle_root({});
  const core::PublicKey signer_key = core::public_key_from_secret(request.signer);
  h.proposer = core::address_from_public_key(signer_key);
  h.proposer_pubkey = signer_key;
  const core::AddressPayload payload = h.proposer.payload();
  const core::Keypair vrf_key = core::keypair_from_seed(payload);
  const core::Hash input = consensus::epoch_vrf_input(h.height);
  const core::VrfOutput vrf = core::vrf_prove(vrf_key.secret, input.bytes);
  h.vrf_proof.public_key = core::Bytes(vrf.public_key.begin(), vrf.public_key.end());
  h.vrf_proof.proof = vrf.proof;
  h.vrf_proof.output = vrf.output.bytes;
  const core::Signature signature = core::sign_message(request.signer, h.signing_bytes());
  h.signature = core::Bytes(signature.begin(), signature.end());
  if (request.break_signature) h.signature.at(10) ^= 0x01;
  return block;
}

}  // namespace orvane::tools
