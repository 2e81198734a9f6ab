// The sender's witness of a transaction: what every signed transaction carries, built in one place
// so that the node, its tools and its tests sign exactly as the chain state checks.
#pragma once

#include "core/crypto/keys.h"
#include "core/records/transaction.h"

namespace orvane::core {

// `tx` with the secret's account as sender and its witness: the public key (32 bytes), then the
// Ed25519 signature (64 bytes) of the signing hash.
Transaction signed_as_sender(Transaction tx, const SecretKey& secret);

}  // namespace orvane::core
