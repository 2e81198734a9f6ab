/*
 * Decides whether a transaction may be applied, by looking up the outputs its inputs name and
 * checking its sender proof. The is_tx_rejected overloads differ in what the caller has worked out
 * already, and they all end in rejected(), which runs one sequence of checks over a supplied
 * lookup. Lock tests and forfeits are separate questions that is_tx_rejected does not ask, so a
 * caller that needs them must call them itself. Proofs that hold are shared between calls through
 * sender_proof_cache(); the chain state is only read.
 */
#include "storage/admission.h"

#include <algorithm>

#include "core/crypto/keys.h"
#include "core/rules/lock_data.h"
#include "storage/detail/constant_addresses.h"
#include "storage/detail/parallel.h"
#include "storage/outputs.h"

namespace orvane::storage {

namespace {

// The unspent entry an input names, or null.
const core::UtxoEntry* unspent_entry(const ChainState& state, const core::TxInput& input) {
  auto it = state.utxos.find(OutPoint{input.prev_tx_hash, input.output_index});
  if (it == state.utxos.end() || it->second.spent) return nullptr;
  return &it->second;
}

// Lock data that does not parse as this kind of lock counts as unlocked. With unlock height 100
// the lock holds at 99 and is gone at 100.
bool gov_lock_active(core::ByteSpan lock_data, std::uint64_t height) {
  auto unlock = core::parse_gov_lock(lock_data);
  return unlock && height < *unlock;
}

bool stake_lock_active(core::ByteSpan lock_data, std::uint64_t height) {
  auto unlock = core::parse_stake_lock(lock_data);
  return unlock && height < *unlock;
}

bool needs_no_sender_proof(const core::TransactionType& kind) {
  using T = core::TransactionType;
  return kind.is<T::Coinbase>() || kind.is<T::TreasuryWithdraw>() ||
         kind.is<T::DividendDistribution>() || kind.is<T::StepUnlockRequest>();
}

// A sum that wrapped could come out small and slip under the input total in rejected(); a
// saturated one stays at the maximum.
core::u128 output_total(const core::Transaction& tx) {
  core::u128 total = 0;
  for (const auto& output : tx.outputs) total = core::saturating_add(total, output.amount.value);
  return total;
}

}  // namespace

bool input_under_gov_lock(const ChainState& state, const core::TxInput& input,
                          std::uint64_t height) {
  const core::UtxoEntry* entry = unspent_entry(state, input);
  return entry != nullptr && gov_lock_active(entry->lock_data, height);
}

bool input_under_stake_lock(const ChainState& state, const core::TxInput& input,
                            std::uint64_t height) {
  const core::UtxoEntry* entry = unspent_entry(state, input);
  return entry != nullptr && stake_lock_active(entry->lock_data, height);
}

bool input_is_locked_reward(const ChainState& state, const core::TxInput& input) {
  const core::UtxoEntry* entry = unspent_entry(state, input);
  return entry != nullptr && is_locked_reward(entry->lock_data);
}

// If A owes 30 and B owes 20, a transaction with two inputs of A and one of B owes 50. Gas-burn
// outputs adding up to 40 make the result true, and 50 make it false.
bool has_unpaid_forfeit(const ChainState& state, const core::Transaction& tx) {
  if (state.outstanding_forfeits.empty()) return false;
  std::vector<core::Address> owners;
  core::u128 owed = 0;
  for (const auto& input : tx.inputs) {
    // Spent entries count too: whoever owned them owes the forfeit all the same.
    auto it = state.utxos.find(OutPoint{input.prev_tx_hash, input.output_index});
    if (it == state.utxos.end()) continue;
    const core::Address& owner = it->second.recipient;
    // An owner already counted is skipped, or A's 30 would be added once for each of A's inputs.
    if (std::find(owners.begin(), owners.end(), owner) != owners.end()) continue;
    auto forfeit = state.outstanding_forfeits.find(owner);
    if (forfeit == state.outstanding_forfeits.end() || forfeit->second == 0) continue;
    owners.push_back(owner);
    owed = core::saturating_add(owed, forfeit->second);
  }
  if (owed == 0) return false;
  core::u128 paid = 0;
  for (const auto& output : tx.outputs) {
    if (output.recipient.is_gas_burn()) paid = core::saturating_add(paid, output.amount.value);
  }
  return paid < owed;
}

bool verify_sender_signature(const core::Transaction& tx) {
  // Testing the kind here as well spares exempt transactions the cost of tx.hash().
  if (needs_no_sender_proof(tx.tx_type)) return true;
  return verify_sender_signature(tx, tx.hash());
}

bool verify_sender_signature(const core::Transaction& tx, const core::Hash& tx_hash) {
  if (needs_no_sender_proof(tx.tx_type)) return true;
  // The exact size has to be settled before the copies below, which take fixed numbers of bytes
  // from the proof: first the public key, then the signature.
  if (!tx.signature || tx.signature->size() != kSenderProofSize || !tx.sender) return false;
  const core::Bytes& proof = *tx.signature;
  // A transaction with the same hash is the same bytes, whose proof held: nothing to work out
  // again, neither the signer's address nor the signing hash (a copy of the transaction).
  SenderProofCache& cache = sender_proof_cache();
  const SenderProofCache::Key key = SenderProofCache::key_of(tx_hash, proof);
  if (cache.contains(key)) return true;
  core::PublicKey public_key;
  std::copy_n(proof.begin(), public_key.size(), public_key.begin());
  // Ties the key to the claimed sender. Without this, a valid signature by any key at all would
  // pass for any sender.
  if (core::address_from_public_key(public_key) != *tx.sender) return false;
  const core::Hash signed_hash = tx.signing_hash();
  core::Signature signature;
  std::copy_n(proof.begin() + public_key.size(), signature.size(), signature.begin());
  if (!core::verify_signature_32(public_key, signed_hash, signature)) return false;
  // Reached only after both the address and the signature matched, so a failed proof is never
  // remembered and is worked out again each time.
  cache.insert(key);
  return true;
}

std::vector<bool> verify_sender_signatures(std::span<const core::Transaction> txs) {
  // One byte per verdict: threads writing neighbouring elements of a vector<bool> would race.
  std::vector<std::uint8_t> verdicts(txs.size(), 0);
  // Verdict i belongs to txs[i], and each slice writes only its own range of elements, so the
  // verdicts need no lock.
  detail::parallel_slices(txs.size(), kMinProofsPerThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) verdicts[i] = verify_sender_signature(txs[i]) ? 1 : 0;
  });
  return std::vector<bool>(verdicts.begin(), verdicts.end());
}

bool is_tx_rejected(const ChainState& state, const core::Transaction& tx) {
  const core::Hash id = tx.hash();
  // The id is computed once and serves both the proof check and the replay check.
  return is_tx_rejected(state, tx, id, verify_sender_signature(tx, id));
}

namespace {

// is_tx_rejected with `unspent(i)` the unspent entry input i names, or null.
template <class UnspentOf>
bool rejected(const ChainState& state, const core::Transaction& tx, const core::Hash& tx_hash,
              bool sender_proof_holds, UnspentOf&& unspent) {
  if (!sender_proof_holds) return true;
  if (state.seen_txs.contains(tx_hash)) return true;
  const bool treasury_withdraw = tx.tx_type.is<core::TransactionType::TreasuryWithdraw>();
  // The loop dereferences tx.sender for every kind but a treasury withdrawal, so a missing sender
  // must be refused before it starts.
  if (!treasury_withdraw && !tx.inputs.empty() && !tx.sender) return true;
  const core::Address& treasury = detail::treasury();
  core::u128 input_total = 0;
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const core::UtxoEntry* entry = unspent(i);
    if (entry == nullptr) return true;
    if (treasury_withdraw) {
      // A withdrawal carries no proof, so it may take nothing but the treasury's own coins.
      if (entry->recipient != treasury ||
          !core::lock_data_is(entry->lock_data, core::ORVANE_GOVERNANCE)) {
        return true;
      }
    } else if (entry->recipient != *tx.sender) {
      return true;
    }
    input_total = core::saturating_add(input_total, entry->amount.value);
  }
  // Inputs of 70 and 30 allow outputs up to 100; 95 passes and 101 is refused. Without inputs the
  // total stays 0, so any positive output is refused.
  return input_total < output_total(tx);
}

}  // namespace

bool is_tx_rejected(const ChainState& state, const core::Transaction& tx, const core::Hash& tx_hash,
                    bool sender_proof_holds) {
  return rejected(state, tx, tx_hash, sender_proof_holds,
                  [&](std::size_t i) { return unspent_entry(state, tx.inputs[i]); });
}

bool is_tx_rejected(const ChainState& state, const core::Transaction& tx, const core::Hash& tx_hash,
                    bool sender_proof_holds, std::span<const UtxoMap::iterator> named) {
  return rejected(
      state, tx, tx_hash, sender_proof_holds, [&](std::size_t i) -> const core::UtxoEntry* {
        // `named` must hold one iterator per input, still valid in state.utxos. The spent flag is
        // read now, not at lookup time, so an output spent in between is refused.
        const UtxoMap::iterator entry = named[i];
        return entry == state.utxos.end() || entry->second.spent ? nullptr : &entry->second;
      });
}

// The pointers refer to stored entries, not copies, so they must not be used after the state drops
// those entries.
std::vector<const core::UtxoEntry*> collect_unspent_outputs_of(const ChainState& state,
                                                               const core::Address& address) {
  std::vector<const core::UtxoEntry*> found;
  for (const auto& [key, place] : state.owner_index().unspent_of(address))
    found.push_back(&place->second);
  return found;
}

core::u128 spendable_balance(const ChainState& state, const core::Address& address,
                             std::uint64_t height) {
  core::u128 total = 0;
  for (const core::UtxoEntry* entry : collect_unspent_outputs_of(state, address)) {
    // With 50 free, 30 shielded and 20 locked until height 200, the balance is 50 at height 150
    // and 70 at height 200.
    if (entry->is_shielded || output_locked_at(entry->lock_data, height)) continue;
    total = core::saturating_add(total, entry->amount.value);
  }
  return total;
}

}  // namespace orvane::storage
