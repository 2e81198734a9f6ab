/*
 * Makes the sender's key, signature and account agree by deriving all three from one secret.
 */
#include "core/records/transaction_signing.h"

#include <utility>

namespace orvane::core {

Transaction signed_as_sender(Transaction tx, const SecretKey& secret) {
  const PublicKey public_key = public_key_from_secret(secret);
  tx.sender = address_from_public_key(public_key);
  tx.signature.reset();
  // The sender must be set before this point because the hash covers it; changing a field other
  // than the signature afterwards makes the signature stale.
  const Signature signature = sign_message(secret, tx.signing_hash().bytes);
  Bytes witness(public_key.begin(), public_key.end());
  witness.insert(witness.end(), signature.begin(), signature.end());
  tx.signature = std::move(witness);
  return tx;
}

}  // namespace orvane::core
