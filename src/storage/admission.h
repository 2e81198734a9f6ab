// The checks an ordinary transaction must pass against the chain state before a block applies
// it: no input under an active lock, no unpaid slashing forfeit of an input's owner left
// unpaid, and `is_tx_rejected` (sender proof, replay, input ownership, amounts). The mempool
// uses `is_tx_rejected` too, and the RPC side `verify_sender_signature`. All are pure queries.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/crypto/hash.h"
#include "core/records/transaction.h"
#include "core/records/utxo.h"
#include "storage/chain_state.h"
#include "storage/sender_proof_cache.h"

namespace orvane::storage {

// Lock tests of the output an input names. An input naming no entry, or a spent one, is under
// no lock (is_tx_rejected refuses it). A height lock with unlock height u holds while h < u.
bool input_under_gov_lock(const ChainState& state, const core::TxInput& input,
                          std::uint64_t height);
bool input_under_stake_lock(const ChainState& state, const core::TxInput& input,
                            std::uint64_t height);
bool input_is_locked_reward(const ChainState& state, const core::TxInput& input);

// True (drop) when the transaction spends outputs of addresses that owe slashing forfeits and
// pays less than the sum of those forfeits (each owner counted once) to a gas-burn address.
bool has_unpaid_forfeit(const ChainState& state, const core::Transaction& tx);

// True when the kind needs no proof (coinbase, TreasuryWithdraw, DividendDistribution,
// StepUnlockRequest) or when `signature` is a 96-byte proof whose key derives `sender` and whose
// signature of the signing hash verifies. A proof found to hold once is remembered in
// sender_proof_cache(), so the mempool's check spares the block's.
bool verify_sender_signature(const core::Transaction& tx);
// The same, for a transaction whose hash `tx_hash` the caller holds already.
bool verify_sender_signature(const core::Transaction& tx, const core::Hash& tx_hash);
// Below this many proofs per core, starting a thread costs more than it saves.
inline constexpr std::size_t kMinProofsPerThread = 16;
// verify_sender_signature of each transaction, the checks spread over the machine's cores.
std::vector<bool> verify_sender_signatures(std::span<const core::Transaction> txs);

// True (drop) when the sender proof fails, the transaction was already applied, an input names
// no unspent output the transaction may spend, or the outputs exceed the inputs. A
// TreasuryWithdraw may spend only unspent treasury outputs marked ORVANE_GOVERNANCE; any other
// kind with inputs only unspent outputs of its own sender.
bool is_tx_rejected(const ChainState& state, const core::Transaction& tx);
// The same with the transaction's id and its sender-proof verdict already worked out.
bool is_tx_rejected(const ChainState& state, const core::Transaction& tx, const core::Hash& tx_hash,
                    bool sender_proof_holds);
// The same with the entry each input names looked up already, in input order (the map's end where
// there is none), as a block's application has them.
bool is_tx_rejected(const ChainState& state, const core::Transaction& tx, const core::Hash& tx_hash,
                    bool sender_proof_holds, std::span<const UtxoMap::iterator> named);

// Unspent entries paid to the address, in output order: from the index by owner, built on the
// first call (a contract transaction's gas prepayment is what asks).
std::vector<const core::UtxoEntry*> collect_unspent_outputs_of(const ChainState& state,
                                                               const core::Address& address);
// Saturating sum of the address's unspent, unshielded outputs that no lock holds at `height`.
core::u128 spendable_balance(const ChainState& state, const core::Address& address,
                             std::uint64_t height);

}  // namespace orvane::storage
