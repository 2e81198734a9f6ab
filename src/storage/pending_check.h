// Whether a pending transaction would survive the next block: the checks block application runs
// on its kind against the chain state at the tip, asked before the transaction is held for a
// block. A pool that holds only what the next block would apply cannot be filled with what the
// chain drops later, and these are the chain state's own rules, not a second copy of them.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "core/crypto/hash.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/transaction.h"
#include "storage/chain_state.h"

namespace orvane::storage {

// Why block application would drop the transaction in the block after the tip.
enum class PendingRefusal : std::uint8_t {
  None,
  Rejected,         // sender proof, applied set, spendable inputs of its sender, amounts
  Locked,           // an input under a governance or stake lock, or a locked reward
  UnpaidForfeit,    // spends outputs of an address with an unpaid slashing forfeit
  InvalidPayload,   // a system kind its own check refuses (voucher, attestation, points, marker)
  AlreadyApplied,   // a system kind without inputs the chain already applied
  OutputsExist,     // its id already has outputs
  CannotPrepayGas,  // a contract transaction whose sender cannot prepay its gas
  NotPending,       // a coinbase or dividend: only producers build them, inside their block
};

// "rejected", "locked input", "unpaid forfeit", "invalid payload", "already applied",
// "outputs exist", "cannot prepay gas", "not a pending kind"; "" for None.
std::string_view pending_refusal_name(PendingRefusal refusal);

struct PendingCheck {
  PendingRefusal refusal = PendingRefusal::None;
  // What its inputs give beyond its outputs (the treasury's fee); 0 without inputs.
  core::u128 fee = 0;
};

// The first-pass rules of block application for the transaction's kind, in their order, as a
// block at the height after the tip would run them. `sender_proof_holds` is the transaction's
// verify_sender_signature verdict, which depends on the transaction alone; `voucher_signers` the
// validators the registry holds at that height (the keys a step voucher may carry).
PendingCheck check_pending_transaction(const ChainState& state, const core::Transaction& tx,
                                       const core::Hash& tx_hash, bool sender_proof_holds,
                                       const std::set<core::Address>& voucher_signers);

}  // namespace orvane::storage
