// Signers, signed transactions and hand-placed outputs for the block application tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "core/records/block.h"
#include "core/records/transaction.h"
#include "core/rules/lock_data.h"
#include "fixtures/bytes.h"
#include "storage/chain_state.h"
#include "storage/outputs.h"

namespace orvane::storage::testing {

inline constexpr core::u128 kCoin = core::kBaseUnitsPerCoin;

using fixtures::text_bytes;

struct Signer {
  core::Keypair keys;
  core::Address address;
};

inline Signer signer(std::uint8_t seed) {
  const core::Bytes seed_bytes = {seed, 0x5E};
  Signer s;
  s.keys = core::keypair_from_seed(seed_bytes);
  s.address = core::address_from_public_key(s.keys.public_key);
  return s;
}

// Sets the sender and puts the 96-byte proof (public key, then the signature of the signing
// hash) into `signature`.
inline void sign_as(core::Transaction& tx, const Signer& s) {
  tx.sender = s.address;
  tx.signature.reset();
  const core::Hash digest = tx.signing_hash();
  const core::Signature sig = core::sign_message(s.keys.secret, digest.bytes);
  core::Bytes proof(s.keys.public_key.begin(), s.keys.public_key.end());
  proof.insert(proof.end(), sig.begin(), sig.end());
  tx.signature = std::move(proof);
}

inline core::TxOutput pay(const core::Address& to, core::u128 amount, core::Bytes lock = {}) {
  return core::TxOutput{to, core::Amount{amount}, std::move(lock)};
}

inline core::TxInput spend(const OutPoint& outpoint) {
  core::TxInput input;
  input.prev_tx_hash = outpoint.first;
  input.output_index = outpoint.second;
  return input;
}

// A transaction of the given kind with fixed time and nonce, unsigned.
inline core::Transaction unsigned_tx(core::TransactionType kind, std::vector<OutPoint> inputs,
                                     std::vector<core::TxOutput> outputs, std::uint64_t nonce = 0) {
  core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'750'000'000}; });
  tx = std::move(tx).with_type(std::move(kind));
  for (const auto& outpoint : inputs) tx.inputs.push_back(spend(outpoint));
  tx.outputs = std::move(outputs);
  tx.nonce = nonce;
  return tx;
}

// A transfer signed by `from`.
inline core::Transaction signed_transfer(const Signer& from, std::vector<OutPoint> inputs,
                                         std::vector<core::TxOutput> outputs, std::uint64_t nonce = 0) {
  core::Transaction tx =
      unsigned_tx(core::TransactionType::Transfer{}, std::move(inputs), std::move(outputs), nonce);
  sign_as(tx, from);
  return tx;
}

inline core::Transaction signed_tx(core::TransactionType kind, const Signer& from,
                                   std::vector<OutPoint> inputs,
                                   std::vector<core::TxOutput> outputs, std::uint64_t nonce = 0) {
  core::Transaction tx = unsigned_tx(std::move(kind), std::move(inputs), std::move(outputs), nonce);
  sign_as(tx, from);
  return tx;
}

// An output placed straight into the state under a made-up creating transaction.
inline OutPoint place_output(ChainState& state, std::uint8_t tx_fill, std::uint32_t index,
                             const core::Address& owner, core::u128 amount, core::Bytes lock = {}) {
  core::Hash tx_hash;
  tx_hash.bytes.fill(tx_fill);
  add_output_utxo(state, tx_hash, index, pay(owner, amount, std::move(lock)));
  return {tx_hash, index};
}

inline core::Bytes locked_reward() { return text_bytes(core::ORVANE_LOCKED_REWARD); }
inline core::Bytes governance_mark() { return text_bytes(core::ORVANE_GOVERNANCE); }

// The VRF proof fields of an app-miner payload: proof bytes, key and output over `message`.
struct VrfFields {
  core::Bytes signature;
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> output{};
};

inline VrfFields vrf_over(const Signer& s, core::ByteSpan message) {
  const core::VrfOutput vrf = core::vrf_prove(s.keys.secret, message);
  VrfFields fields;
  fields.signature = vrf.proof;
  fields.public_key = vrf.public_key;
  std::copy(vrf.output.bytes.begin(), vrf.output.bytes.end(), fields.output.begin());
  return fields;
}

}  // namespace orvane::storage::testing
