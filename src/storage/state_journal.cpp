/*
 * Makes changes to a chain state undoable without copying all of it. Opening a journal clones only
 * the fields outside Uncopied, the large maps and lists being swapped out meanwhile. For those
 * large parts the save calls record what was there before a change, and roll_back puts the
 * recorded values back and then restores the other fields from the clone. Journals nest: the save
 * calls here also hand their record to the journal that was open before, so it can still undo
 * changes made while an inner one was open.
 */
#include "storage/detail/state_journal.h"

#include <utility>

namespace orvane::storage::detail {

namespace {

// The parts that are not copied when a journal opens, moved out of a state (or into it) by a
// swap, which costs nothing whatever their size.
struct Uncopied {
  UtxoMap utxos;
  SpendsByHeight recent_spends;
  core::HashSet minted_output_ids;
  core::HashSet pruned_minted_ids;
  OutputsByOwner outputs_by_owner;
  core::HashSet seen_txs;
  ActivityMaps activity;
  BlockHeightMap block_heights;
  BlockPriorsByHeight block_priors;
  ContractMap contracts;
  ContractStorageMap contract_storage;
  std::deque<core::ContractLog> contract_logs;
  std::deque<GasBurnRecord> gas_burn_records;
  AnchorBaseline anchor_baseline;

  // The same call moves the parts out and back in. A member declared above but not swapped here
  // would stay in the state, be cloned at every opening, and be overwritten by the assignment in
  // roll_back.
  void swap_with(ChainState& state) {
    utxos.swap(state.utxos);
    recent_spends.swap(state.recent_spends);
    minted_output_ids.swap(state.minted_output_ids);
    pruned_minted_ids.swap(state.pruned_minted_ids);
    std::swap(outputs_by_owner, state.outputs_by_owner);
    seen_txs.swap(state.seen_txs);
    activity.swap(state.activity_maps());
    block_heights.swap(state.block_heights);
    block_priors.swap(state.block_priors);
    contracts.swap(state.contracts);
    contract_storage.swap(state.contract_storage);
    contract_logs.swap(state.contract_logs);
    gas_burn_records.swap(state.gas_burn_records);
    std::swap(anchor_baseline, state.anchor_baseline);
  }
};

template <class Journal, class Map>
void save(Journal& journal, const Map& map, const typename Map::key_type& key) {
  // An absent key is recorded as nullopt, which put_back turns into an erase. Repeated saves of a
  // key are all kept.
  auto it = map.find(key);
  journal.emplace_back(key, it == map.end() ? std::nullopt : std::optional(it->second));
}

// Newest first, so that a key changed more than once ends with the value it had before the first.
template <class Map, class Journal>
void put_back(Map& map, Journal& journal) {
  // If an absent key is set to 5 and then to 7, the journal holds (key, none), (key, 5); going
  // backwards restores 5, then erases the key.
  for (auto change = journal.rbegin(); change != journal.rend(); ++change) {
    auto& [key, prior] = *change;
    if (prior) {
      map.insert_or_assign(key, std::move(*prior));
    } else {
      map.erase(key);
    }
  }
}

}  // namespace

StateJournal::StateJournal(ChainState& state) : state_(state), outer_(state.journal) {
  // With the large parts held here, clone() meets empty containers in their place.
  Uncopied aside;
  aside.swap_with(state_);
  other_parts_ = state_.clone();
  aside.swap_with(state_);
  state_.journal = this;
}

StateJournal::~StateJournal() {
  // Without a roll-back the changes stay, and only the state's pointer to this journal is
  // withdrawn, since it would otherwise outlive it.
  if (open_) state_.journal = outer_;
}

void StateJournal::save_output(const OutPoint& key, const core::UtxoEntry* entry) {
  SavedOutput& saved = outputs_.emplace_back(SavedOutput{key});
  if (entry != nullptr) {
    saved.prior = SavedOutput::Prior::kEntry;
    // The index is the size before the push below, so the two lines must keep this order.
    saved.prior_entry = static_cast<std::uint32_t>(prior_entries_.size());
    prior_entries_.push_back(*entry);
  }
  if (outer_ != nullptr) outer_->save_output(key, entry);
}

void StateJournal::save_spent_flag(const OutPoint& key, bool was_spent) {
  outputs_.push_back(SavedOutput{key, SavedOutput::Prior::kSpentFlag, was_spent});
  if (outer_ != nullptr) outer_->save_spent_flag(key, was_spent);
}

void StateJournal::forget_unchanged_storage(const ContractStorageMap::key_type& key) {
  // Passed outward like the saves, so that each level checks the key against its own record.
  activity_.contract_storage.forget_if_unchanged(state_.contract_storage, key);
  if (outer_ != nullptr) outer_->forget_unchanged_storage(key);
}

void StateJournal::save_block_height(const core::Hash& block_hash) {
  // Reads the current value from the state, so it must run before the height is changed.
  save(block_heights_, state_.block_heights, block_hash);
  if (outer_ != nullptr) outer_->save_block_height(block_hash);
}

void StateJournal::save_log_edit(ListEdit edit, const core::ContractLog* taken) {
  // A list has no key to file a prior value under, so the edit itself is recorded.
  log_edits_.note(edit, taken);
  if (outer_ != nullptr) outer_->save_log_edit(edit, taken);
}

void StateJournal::save_burn_edit(ListEdit edit, const GasBurnRecord* taken) {
  burn_edits_.note(edit, taken);
  if (outer_ != nullptr) outer_->save_burn_edit(edit, taken);
}

// Newest first, as put_back does.
void StateJournal::put_back_outputs(UtxoMap& utxos) {
  for (auto saved = outputs_.rbegin(); saved != outputs_.rend(); ++saved) {
    switch (saved->prior) {
      case SavedOutput::Prior::kNone: utxos.erase(saved->key); break;
      case SavedOutput::Prior::kSpentFlag:
        // The changes after this one are undone, so the entry is there as this one left it.
        if (auto it = utxos.find(saved->key); it != utxos.end())
          it->second.spent = saved->was_spent;
        break;
      case SavedOutput::Prior::kEntry:
        // Moving is fine because each kEntry record has an index of its own.
        utxos.insert_or_assign(saved->key, std::move(prior_entries_[saved->prior_entry]));
        break;
    }
  }
}

void StateJournal::roll_back() {
  // A second call must do nothing: the saved values and the clone have been moved from.
  if (!open_) return;
  Uncopied now;
  now.swap_with(state_);
  // The index takes in the changes put back like any others.
  for (const SavedOutput& saved : outputs_) {
    // Looked up before put_back_outputs runs, so the index is given each entry as it stands before
    // the undo.
    auto it = now.utxos.find(saved.key);
    now.outputs_by_owner.note(saved.key, it == now.utxos.end() ? nullptr : &it->second);
  }
  put_back_outputs(now.utxos);
  activity_.recent_spends.put_back(now.recent_spends);
  activity_.minted_output_ids.put_back(now.minted_output_ids);
  activity_.pruned_minted_ids.put_back(now.pruned_minted_ids);
  put_back(now.block_heights, block_heights_);
  activity_.seen_txs.put_back(now.seen_txs);
  ActivityMaps& maps = now.activity;
  activity_.pending_step_unlocks.put_back(maps.pending_step_unlocks);
  for (const auto& [address, prior] : activity_.activity_ledger.saved()) {
    maps.activity_ledger.restore_entry(address, prior);
  }
  activity_.activity_action_counts.put_back(maps.activity_action_counts);
  activity_.activity_report_credited.put_back(maps.activity_report_credited);
  activity_.step_device_day.put_back(maps.step_device_day);
  activity_.applied_step_keys.put_back(maps.applied_step_keys);
  activity_.invite_devices.put_back(maps.invite_devices);
  activity_.applied_invite_devices.put_back(maps.applied_invite_devices);
  activity_.reward_unlock_deductions.put_back(maps.reward_unlock_deductions);
  activity_.block_priors.put_back(now.block_priors);
  activity_.contracts.put_back(now.contracts);
  activity_.contract_storage.put_back(now.contract_storage);
  log_edits_.put_back(now.contract_logs);
  burn_edits_.put_back(now.gas_burn_records);
  // The copy has no journal open; the one this was opened inside, if any, is open again.
  state_ = std::move(other_parts_);
  // Only after the assignment, which replaces every field and would otherwise wipe out the
  // restored parts; the journal pointer is set after it for the same reason.
  now.swap_with(state_);
  state_.journal = outer_;
  open_ = false;
}

}  // namespace orvane::storage::detail
