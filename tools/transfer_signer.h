// Signing a transfer outside the node: what a wallet does before orv_sendRawTransaction, built on
// the node's own transaction record, so a test can hand a node a transaction it did not make.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/crypto/keys.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/transaction.h"
#include "core/records/transaction_signing.h"

namespace orvane::tools {

// An unspent output of the signer, as orv_getUtxos lists it.
struct SpendableOutput {
  core::Hash tx_hash;
  std::uint32_t output_index = 0;
  core::u128 amount = 0;
};

struct TransferRequest {
  std::vector<SpendableOutput> inputs;
  core::Address recipient;
  core::u128 amount = 0;
  core::u128 fee = 0;  // left unspent; the rest beyond amount and fee is change
  std::uint64_t timestamp = 0;
  std::uint64_t nonce = 0;  // keeps otherwise equal transfers apart
};

// `tx` signed by the secret's account, as the node signs.
using core::signed_as_sender;

// The witness of a transaction the node built and left for its client to sign (the second call
// of a two-phase RPC method): the public key and the signature of its signing hash, in hex.
struct HashSignature {
  std::string pubkey_hex;
  std::string signature_hex;
};
HashSignature sign_signing_hash(const core::SecretKey& secret, const core::Hash& signing_hash);

// A Transfer spending every input, paying `amount` to the recipient and the change (when there
// is any) back to the signer's account, with the signer as sender and the witness (public key,
// then the signature of the signing hash). Fails with InsufficientFunds when the inputs do not
// cover amount and fee, and with the record's own rule when the result would not validate.
core::Result<core::Transaction> build_signed_transfer(const core::SecretKey& secret,
                                                      const TransferRequest& request);

// "<64 hex digits, optional 0x>:<index>:<amount in base units>".
core::Result<SpendableOutput> parse_spendable_output(std::string_view text);

}  // namespace orvane::tools
