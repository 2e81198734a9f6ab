// The journal of a write path that changes the chain state in place (block commit, block undo,
// a reorganisation's switch of tips): what it needs to put the state back exactly as it was when
// the path's one write fails, and which entries of the stored maps that write must carry.
//
// Nothing that grows with the chain is copied on every block:
// - the outputs (with their index by owner and what is kept of spent ones), applied
//   transactions, block heights and block priors, of which such a path touches a few entries: the places that change them save the
//   entry's value before each change, and a roll-back undoes the changes newest first;
// - the activity and step maps, the contracts and their storage likewise, entry by entry
//   (ActivityPriors), which also tells persistence which of their entries to write;
// - the contract logs and the gas burn records, lists changed only at their ends: each change
//   is kept (with the entry it took, if it took one) and a roll-back undoes them newest first;
// - the anchor baseline, which no such path changes.
// Every other part is copied whole when the journal opens, with those set aside for the copy.
//
// Journals nest: one opened while another is open saves every change to both, so a path made of
// commits that each keep a journal of their own (a reorganisation replaying blocks) can still be
// put back, and written, as a whole.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/utxo.h"
#include "storage/chain_state.h"
#include "storage/detail/entry_priors.h"

namespace orvane::storage::detail {

// The changes a list kept in a deque undergoes: an entry added or taken at either end.
enum class ListEdit : std::uint8_t { kAddedBack, kAddedFront, kTookFront, kTookBack };

// The edits of one list in order, each taking one with the entry it took; undone newest first.
template <class T>
class ListEdits {
 public:
  void note(ListEdit edit, const T* taken) {
    edits_.emplace_back(edit, taken == nullptr ? std::nullopt : std::optional<T>(*taken));
  }
  void put_back(std::deque<T>& list) {
    for (auto it = edits_.rbegin(); it != edits_.rend(); ++it) {
      switch (it->first) {
        case ListEdit::kAddedBack: list.pop_back(); break;
        case ListEdit::kAddedFront: list.pop_front(); break;
        case ListEdit::kTookFront: list.push_front(std::move(*it->second)); break;
        case ListEdit::kTookBack: list.push_back(std::move(*it->second)); break;
      }
    }
    edits_.clear();
  }

 private:
  std::vector<std::pair<ListEdit, std::optional<T>>> edits_;
};

class StateJournal {
 public:
  // Opens the journal on `state`, inside the one open there if any; closed when it goes, which
  // must be before that one closes.
  explicit StateJournal(ChainState& state);
  ~StateJournal();
  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;

  // Called before the output under the key changes (added, replaced, marked, removed), with the
  // entry there now, or null where there is none. The caller has it at hand: a second look-up
  // of every output a block touches would cost a commit more than the rest of the journal.
  void save_output(const OutPoint& key, const core::UtxoEntry* entry);
  // Called before a change that sets only the `spent` flag of the entry under the key, which has
  // `was_spent` now: what a block does to most of the outputs it names, kept without a copy.
  void save_spent_flag(const OutPoint& key, bool was_spent);
  // Room for this many more saved outputs, as a commit knows from its block's inputs and outputs.
  void reserve_outputs(std::size_t count) { outputs_.reserve(outputs_.size() + count); }
  // Called before the entry under `key` of the map that `member` names changes.
  template <auto Member, class Map, class Key>
  void save_entry(const Map& map, const Key& key) {
    (activity_.*Member).save(map, key);
    if (outer_ != nullptr) outer_->save_entry<Member>(map, key);
  }
  // The activity entries and block priors changed so far, with their values before the first
  // change.
  const ActivityPriors& activity() const { return activity_; }
  // Forgets the saved storage entry under the key, here and in the journals outside, where the
  // state holds it as it was when each opened: a contract run that was undone.
  void forget_unchanged_storage(const ContractStorageMap::key_type& key);
  void save_block_height(const core::Hash& block_hash);
  // Called before the contract logs or the gas burn records change, with the entry the edit takes
  // (null for an addition).
  void save_log_edit(ListEdit edit, const core::ContractLog* taken);
  void save_burn_edit(ListEdit edit, const GasBurnRecord* taken);

  // Whether it was opened inside another journal, which then sees every change too.
  bool nested() const { return outer_ != nullptr; }
  // Whether any contract record or storage entry changed.
  bool touched_contracts() const {
    return !activity_.contracts.saved().empty() || !activity_.contract_storage.saved().empty();
  }

  // Puts the state back as it was when the journal opened, and closes the journal; the one it
  // was opened inside stays open and has seen every change this one put back.
  void roll_back();

 private:
  void put_back_outputs(UtxoMap& utxos);

  ChainState& state_;
  StateJournal* outer_ = nullptr;
  bool open_ = true;
  ChainState other_parts_;
  ActivityPriors activity_;
  ListEdits<core::ContractLog> log_edits_;
  ListEdits<GasBurnRecord> burn_edits_;
  // Each change of an output, oldest first: its key with what it had before, which is no entry,
  // the same entry with the `spent` flag as it was, or a whole entry kept in `prior_entries_`.
  // Small and trivially copied, so a commit's tens of thousands cost one allocation.
  struct SavedOutput {
    enum class Prior : std::uint8_t { kNone, kSpentFlag, kEntry };
    OutPoint key;
    Prior prior = Prior::kNone;
    bool was_spent = false;         // kSpentFlag
    std::uint32_t prior_entry = 0;  // kEntry: its index in prior_entries_
  };
  std::vector<SavedOutput> outputs_;
  std::vector<core::UtxoEntry> prior_entries_;
  std::vector<std::pair<core::Hash, std::optional<std::uint64_t>>> block_heights_;
};

// The hooks of the places that change what is not copied; they do nothing without an open journal.
// `entry` is the entry in its node of the map; `after`, where given, what a change that puts an
// entry or changes one in place leaves.
inline void journal_output(ChainState& state, const OutPoint& key, const core::UtxoEntry* entry,
                           const std::optional<OutputsByOwner::After>& after = {}) {
  state.output_changes.note(key, entry);
  state.outputs_by_owner.note(key, entry, after);
  if (state.journal != nullptr) state.journal->save_output(key, entry);
}
// journal_output for a change of the entry at `entry` that sets its `spent` flag and nothing
// else, the entry then going to `owner` (none: spent).
inline void journal_spent_flag(ChainState& state, UtxoMap::iterator entry,
                               const std::optional<core::Address>& owner) {
  state.output_changes.note(entry->first, &entry->second);
  state.outputs_by_owner.note(entry->first, &entry->second, OutputsByOwner::After{entry, owner});
  if (state.journal != nullptr) state.journal->save_spent_flag(entry->first, entry->second.spent);
}
// Called before the entry under the key of the named map changes.
template <auto Member, class Map, class Key>
void journal_entry(ChainState& state, const Map& map, const Key& key) {
  if (state.journal != nullptr) state.journal->save_entry<Member>(map, key);
}
inline void journal_seen_tx(ChainState& state, const core::Hash& id) {
  journal_entry<&ActivityPriors::seen_txs>(state, state.seen_txs, id);
}
inline void journal_report_credited(ChainState& state, const core::Hash& id) {
  journal_entry<&ActivityPriors::activity_report_credited>(state, state.activity_report_credited,
                                                           id);
}
inline void journal_step_device_day(ChainState& state,
                                    const std::pair<std::string, std::uint64_t>& key) {
  journal_entry<&ActivityPriors::step_device_day>(state, state.step_device_day, key);
}
inline void journal_applied_step_key(ChainState& state, const core::Hash& id) {
  journal_entry<&ActivityPriors::applied_step_keys>(state, state.applied_step_keys, id);
}
inline void journal_invite_device(ChainState& state, const std::string& device) {
  journal_entry<&ActivityPriors::invite_devices>(state, state.invite_devices, device);
}
inline void journal_applied_invite_device(ChainState& state, const core::Hash& id) {
  journal_entry<&ActivityPriors::applied_invite_devices>(state, state.applied_invite_devices, id);
}
inline void journal_reward_unlock_deduction(ChainState& state, const core::Hash& id) {
  journal_entry<&ActivityPriors::reward_unlock_deductions>(state, state.reward_unlock_deductions,
                                                           id);
}
inline void journal_ledger_entry(ChainState& state, const core::Address& address) {
  journal_entry<&ActivityPriors::activity_ledger>(state, state.activity_ledger.entries(), address);
}
inline void journal_action_count(ChainState& state, const core::ActivityActionKey& key) {
  journal_entry<&ActivityPriors::activity_action_counts>(state, state.activity_action_counts, key);
}
inline void journal_pending_step_unlock(ChainState& state, const core::Address& address) {
  journal_entry<&ActivityPriors::pending_step_unlocks>(state, state.pending_step_unlocks, address);
}
inline void journal_block_priors(ChainState& state, std::uint64_t height) {
  journal_entry<&ActivityPriors::block_priors>(state, state.block_priors, height);
}
inline void journal_recent_spends(ChainState& state, std::uint64_t height) {
  journal_entry<&ActivityPriors::recent_spends>(state, state.recent_spends, height);
}
inline void journal_minted_output_id(ChainState& state, const core::Hash& id) {
  journal_entry<&ActivityPriors::minted_output_ids>(state, state.minted_output_ids, id);
}
inline void journal_pruned_minted_id(ChainState& state, const core::Hash& id) {
  journal_entry<&ActivityPriors::pruned_minted_ids>(state, state.pruned_minted_ids, id);
}
inline void journal_block_height(ChainState& state, const core::Hash& block_hash) {
  if (state.journal != nullptr) state.journal->save_block_height(block_hash);
}
inline void journal_log_edit(ChainState& state, ListEdit edit, const core::ContractLog* taken) {
  if (state.journal != nullptr) state.journal->save_log_edit(edit, taken);
}
inline void journal_burn_edit(ChainState& state, ListEdit edit, const GasBurnRecord* taken) {
  if (state.journal != nullptr) state.journal->save_burn_edit(edit, taken);
}

}  // namespace orvane::storage::detail
