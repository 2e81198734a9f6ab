/*
 * Lists and replaces the state's unspent outputs, keeps the index by recipient current, and turns
 * the contract maps into a blob and back. Where a whole map is replaced, what is derived from it
 * is marked stale in the same call: the owner index is dropped and built again on the next
 * owner_index, and the contract trees are flagged for a full rewrite.
 */
#include "storage/chain_state.h"

#include <algorithm>

namespace orvane::storage {

std::vector<core::UtxoEntry> unspent_utxos_of_map(const UtxoMap& utxos) {
  std::vector<core::UtxoEntry> unspent;
  // Counted first: growing the list as it fills copies it over and over.
  unspent.reserve(static_cast<std::size_t>(
      std::ranges::count_if(utxos, [](const auto& output) { return !output.second.spent; })));
  for (const auto& [outpoint, entry] : utxos) {
    if (!entry.spent) unspent.push_back(entry);
  }
  return unspent;
}

ChainState ChainState::clone() const {
  ChainState copy(*this);
  // The journal and the priors were opened for the original; a copy still pointing at them would
  // note its own changes there.
  copy.journal = nullptr;
  copy.recording_priors = nullptr;
  return copy;
}

std::vector<core::UtxoEntry> ChainState::unspent_utxos() const {
  return unspent_utxos_of_map(utxos);
}

void ChainState::replace_utxos(const std::vector<core::UtxoEntry>& entries) {
  utxos.clear();
  recent_spends.clear();
  minted_output_ids.clear();
  pruned_minted_ids.clear();
  output_changes.note_whole();
  // The index hands out iterators into `utxos`, which the clear above has invalidated, so it has
  // to be built anew and cannot be brought up to date.
  outputs_by_owner.drop();
  for (const auto& entry : entries) {
    if (entry.spent) continue;
    // A list in output order (as snapshots and the column keep it) appends at the end each time.
    utxos.insert_or_assign(utxos.end(), OutPoint{entry.tx_hash, entry.output_index}, entry);
  }
}

const OutputsByOwner& ChainState::owner_index() const {
  if (!outputs_by_owner.built()) {
    outputs_by_owner.build(utxos);
  } else {
    outputs_by_owner.take_in(utxos);
  }
  return outputs_by_owner;
}

core::ContractStateBlob ChainState::contract_state_blob() const {
  core::ContractStateBlob blob = core::contract_state_blob_from_maps(contracts, contract_storage);
  blob.logs.assign(contract_logs.begin(), contract_logs.end());
  return blob;
}

void ChainState::install_contract_state_blob(core::ContractStateBlob blob) {
  std::vector<core::ContractLog> logs = std::move(blob.logs);
  // A moved-from vector has no guaranteed content, so it is emptied before the blob is read again.
  blob.logs.clear();
  auto [contract_map, storage_map] = core::contract_state_blob_to_maps(blob);
  contracts = std::move(contract_map);
  contract_storage = std::move(storage_map);
  contract_logs.assign(std::make_move_iterator(logs.begin()), std::make_move_iterator(logs.end()));
  contracts_dirty = true;
}

void ChainState::save_anchor_activity_state() {
  // Full copies, so later blocks change the live maps without touching the baseline; a second call
  // overwrites the first.
  anchor_baseline.pending_step_unlocks = pending_step_unlocks;
  anchor_baseline.activity_ledger = activity_ledger;
  anchor_baseline.activity_action_counts = activity_action_counts;
  anchor_baseline.activity_report_credited = activity_report_credited;
  anchor_baseline.step_device_day = step_device_day;
  anchor_baseline.applied_step_keys = applied_step_keys;
  anchor_baseline.invite_devices = invite_devices;
  anchor_baseline.applied_invite_devices = applied_invite_devices;
  anchor_baseline.seen_txs = seen_txs;
  anchor_baseline.state_root = state_root;
}

core::u128 ChainState::pending_step_unlock_of(const core::Address& address) const {
  auto it = pending_step_unlocks.find(address);
  return it == pending_step_unlocks.end() ? 0 : it->second;
}

}  // namespace orvane::storage
