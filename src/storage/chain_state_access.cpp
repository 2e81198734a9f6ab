/*
 * Carries out what a contract run reads and changes in the chain state: storage entries, balances,
 * code and coin transfers. Changes go straight into the state's live maps, and each is noted
 * before it is made, while the old entry can still be read. A transfer goes through
 * transfer_from_outputs, which takes the payer's outputs from the owner index and creates new ones
 * under the current contract transaction.
 */
#include "storage/detail/chain_state_access.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "storage/detail/contract_changes.h"
#include "storage/detail/state_journal.h"
#include "storage/outputs.h"

namespace orvane::storage {

namespace {

std::pair<core::Address, core::Bytes> storage_key(const core::Address& contract,
                                                  core::ByteSpan key) {
  return {contract, core::Bytes(key.begin(), key.end())};
}

}  // namespace

core::Amount ChainState::balance(const core::Address& address) const {
  core::u128 total = 0;
  for (const auto& [key, place] : owner_index().unspent_of(address)) {
    const core::UtxoEntry& entry = place->second;
    if (entry.is_shielded) continue;
    // Compared by subtraction because the sum itself could wrap. With the total 5 below the
    // maximum, an entry of 6 is skipped and a later one of 5 is still added.
    if (entry.amount.value > core::kU128Max - total) continue;
    total += entry.amount.value;
  }
  return core::Amount{total};
}

std::optional<core::Bytes> ChainStateAccess::storage_read(const core::Address& contract,
                                                          core::ByteSpan key) {
  auto it = state_.contract_storage.find(storage_key(contract, key));
  if (it == state_.contract_storage.end()) return std::nullopt;
  return it->second;
}

void ChainStateAccess::storage_write(const core::Address& contract, core::ByteSpan key,
                                     core::Bytes value) {
  auto entry = storage_key(contract, key);
  // Noted ahead of the write, which replaces the old value; the key is moved into the map last
  // because both lines before it still need it.
  detail::note_contract_storage(state_, entry);
  changed_.insert(entry);
  state_.contract_storage.insert_or_assign(std::move(entry), std::move(value));
}

void ChainStateAccess::storage_delete(const core::Address& contract, core::ByteSpan key) {
  auto it = state_.contract_storage.find(storage_key(contract, key));
  // Deleting an absent key changes nothing, so nothing is noted either.
  if (it == state_.contract_storage.end()) return;
  // The key is read from the entry itself, so the note and the copy into `changed_` must come
  // before the erase that frees it.
  detail::note_contract_storage(state_, it->first);
  changed_.insert(it->first);
  state_.contract_storage.erase(it);
}

void ChainStateAccess::forget_undone_changes() {
  for (const ContractStorageMap::key_type& key : changed_)
    detail::forget_unchanged_contract_storage(state_, key);
  changed_.clear();
}

bool ChainStateAccess::storage_has(const core::Address& contract, core::ByteSpan key) {
  return state_.contract_storage.contains(storage_key(contract, key));
}

// Measures the stored value in place, without the copy that storage_read returns.
std::optional<std::uint64_t> ChainStateAccess::storage_size(const core::Address& contract,
                                                            core::ByteSpan key) {
  auto it = state_.contract_storage.find(storage_key(contract, key));
  if (it == state_.contract_storage.end()) return std::nullopt;
  return it->second.size();
}

core::Amount ChainStateAccess::balance(const core::Address& address) {
  return state_.balance(address);
}

vm::Result<void> ChainStateAccess::transfer(const core::Address& from, const core::Address& to,
                                            core::Amount amount) {
  // A refused payment becomes a sandbox fault with the same message, and the outputs stay as they
  // were.
  auto paid = transfer_from_outputs(state_, from, {Payment{to, amount}});
  if (!paid) return std::unexpected(vm::SandboxError::fault(paid.error().message()));
  return {};
}

std::optional<core::Bytes> ChainStateAccess::contract_code(const core::Address& address) {
  auto it = state_.contracts.find(address);
  if (it == state_.contracts.end()) return std::nullopt;
  return it->second.code;
}

// Returns copies, locked outputs included; retain_spendable takes those out for a given height.
std::vector<core::UtxoEntry> collect_owned_outputs(const ChainState& state,
                                                   const core::Address& address) {
  std::vector<core::UtxoEntry> owned;
  for (const auto& [key, place] : state.owner_index().unspent_of(address))
    owned.push_back(place->second);
  // The map's key order is (tx hash bytes, output index) already; sorting keeps that promise
  // independent of how the map is ordered.
  std::ranges::sort(owned, [](const core::UtxoEntry& a, const core::UtxoEntry& b) {
    return std::tie(a.tx_hash, a.output_index) < std::tie(b.tx_hash, b.output_index);
  });
  return owned;
}

std::vector<core::UtxoEntry> retain_spendable(std::vector<core::UtxoEntry> entries,
                                              std::uint64_t height) {
  std::erase_if(entries, [height](const core::UtxoEntry& entry) {
    return output_locked_at(entry.lock_data, height);
  });
  return entries;
}

// Spends every unlocked output of the payer, not just enough to cover the sum, and returns the
// rest as one output. Outputs of 30 and 50 paying 60 leave one of 60 for the recipient and one of
// 20 for the payer.
core::Result<void> transfer_from_outputs(ChainState& state, const core::Address& from,
                                         const std::vector<Payment>& payments) {
  // Saturating, since a sum that wrapped round would make huge payments look affordable.
  core::u128 required = 0;
  for (const auto& [to, amount] : payments) required = core::saturating_add(required, amount.value);
  if (required == 0) return {};

  // The payer's unspent outputs free to spend, in output order (collect_owned_outputs, then
  // retain_spendable), each removed where the index has it.
  std::vector<UtxoMap::const_iterator> candidates;
  core::u128 available = 0;
  for (const auto& [key, place] : state.owner_index().unspent_of(from)) {
    // ChainState::balance counts locked outputs too, so a payment within that balance can still
    // fail here.
    if (output_locked_at(place->second.lock_data, state.height)) continue;
    candidates.push_back(place);
    available = core::saturating_add(available, place->second.amount.value);
  }
  // Checked before the first change, so a failure leaves the state untouched.
  if (available < required) {
    return core::fail(core::CoreError::contract_error(
        fmt::format("balance {} < required {}", core::u128_to_decimal(available),
                    core::u128_to_decimal(required))));
  }

  // Erasing one map entry leaves iterators to the others valid, so the gathered list holds through
  // the loop. Both notes read the entry and must precede its erase.
  for (const UtxoMap::const_iterator it : candidates) {
    detail::note_contract_output(state, it->first, &it->second);
    detail::journal_output(state, it->first, &it->second);
    state.utxos.erase(it);
  }
  auto pay = [&state](const core::Address& to, core::u128 amount) {
    core::TxOutput output;
    output.recipient = to;
    output.amount = core::Amount{amount};
    // Each payment takes the next index: with the counter at 2, two payments and the change get
    // the base plus 2, 3 and 4. The counter is kept in the state so that another transfer under
    // the same transaction does not reuse a key.
    const OutPoint key{state.current_contract_tx,
                       kContractOutputIndexBase + state.contract_output_counter};
    auto there = state.utxos.find(key);
    // A null pointer records that no output stood under this key before.
    detail::note_contract_output(state, key, there == state.utxos.end() ? nullptr : &there->second);
    add_output_utxo(state, key.first, key.second, output);
    ++state.contract_output_counter;
  };
  for (const auto& [to, amount] : payments) pay(to, amount.value);
  // The change comes after the payments; when the outputs match the sum exactly there is none.
  if (available > required) pay(from, available - required);
  return {};
}

}  // namespace orvane::storage
