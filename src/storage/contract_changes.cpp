/*
 * Records what the contract maps, outputs and lists held before an edit, so that the edit can be
 * reversed. Two records can run side by side: the state's journal, and the contract part of the
 * block's priors, which begin_contract_priors opens. The note functions feed them and must run
 * before the change they cover, since they read the old value from the map.
 * restore_contract_priors plays the priors back through the same notes and journal hooks, so an
 * open journal covers the restoring too.
 */
#include "storage/detail/contract_changes.h"

#include <utility>

#include "storage/detail/state_journal.h"

namespace orvane::storage::detail {

namespace {

// Null unless priors are being recorded and begin_contract_priors has opened their contract part;
// callers then keep no prior.
ContractPriors* recorded_contract_priors(ChainState& state) {
  if (state.recording_priors == nullptr || !state.recording_priors->contract) return nullptr;
  return &*state.recording_priors->contract;
}

template <class Priors, class Map>
void note_first(Priors& priors, const Map& map, const typename Map::key_type& key) {
  // The first note of a key wins: if a block takes a value from 5 to 7 to 9, the second note would
  // read 7, which never stood before the block. An absent key is recorded as nullopt, so restoring
  // erases it.
  if (priors.contains(key)) return;
  auto it = map.find(key);
  priors.emplace(key, it == map.end() ? std::nullopt : std::optional(it->second));
}

// The journal's hook for one of the two lists.
using LogJournal = void (*)(ChainState&, ListEdit, const core::ContractLog*);
using BurnJournal = void (*)(ChainState&, ListEdit, const GasBurnRecord*);

template <class T, class Journal>
void add_kept(ChainState& state, std::deque<T>& list, T entry, std::size_t limit,
              ListPriors<T>* priors, Journal journal) {
  journal(state, ListEdit::kAddedBack, nullptr);
  list.push_back(std::move(entry));
  while (list.size() > limit) {
    // The journal gets the entry before the move below empties it.
    journal(state, ListEdit::kTookFront, &list.front());
    // Only entries the list held before the block are needed to give it back; one the block
    // added and its cap dropped again never stood there.
    if (priors != nullptr && priors->dropped.size() < priors->length) {
      // With a limit of 3 and a, b, c held before the block, adding d, e, f and g drops a, b, c
      // and then d. The first three are kept here; by then dropped has reached length 3, so d is
      // not.
      priors->dropped.push_back(std::move(list.front()));
    }
    list.pop_front();
  }
}

// The list as it stood before the block: the dropped entries back in front, then cut to its
// length from the back, which takes out what the block added.
template <class T, class Journal>
void restore_list(ChainState& state, std::deque<T>& list, const ListPriors<T>& priors,
                  Journal journal) {
  // Walked in reverse because dropped holds the oldest first. With c, d, e in the list, a, b
  // dropped and a length of 3, b goes in front, then a; the cut below takes e and d, leaving a, b,
  // c.
  for (auto it = priors.dropped.rbegin(); it != priors.dropped.rend(); ++it) {
    journal(state, ListEdit::kAddedFront, nullptr);
    list.push_front(*it);
  }
  while (list.size() > priors.length) {
    journal(state, ListEdit::kTookBack, &list.back());
    list.pop_back();
  }
}

template <class Map, class Prior, class Note>
void put_back_entry(ChainState& state, Map& map, const typename Map::key_type& key,
                    const Prior& prior, Note note) {
  // Noted first, while the map still holds the value about to be replaced.
  note(state, key);
  if (prior) {
    map.insert_or_assign(key, *prior);
  } else {
    map.erase(key);
  }
}

}  // namespace

void note_contract(ChainState& state, const core::Address& address) {
  if (state.journal != nullptr) {
    state.journal->save_entry<&ActivityPriors::contracts>(state.contracts, address);
  } else {
    // Without a journal this flag marks the contracts as changed; contract storage shares it.
    state.contracts_dirty = true;
  }
  if (ContractPriors* priors = recorded_contract_priors(state))
    note_first(priors->contracts, state.contracts, address);
}

void note_contract_storage(ChainState& state, const ContractStorageMap::key_type& key) {
  if (state.journal != nullptr) {
    state.journal->save_entry<&ActivityPriors::contract_storage>(state.contract_storage, key);
  } else {
    state.contracts_dirty = true;
  }
  if (ContractPriors* priors = recorded_contract_priors(state)) {
    note_first(priors->storage, state.contract_storage, key);
  }
}

// Drops what was noted for a storage key whose value ended up where it began. The prior goes only
// if the map agrees with it again, so a later note of the key would record the same value.
void forget_unchanged_contract_storage(ChainState& state, const ContractStorageMap::key_type& key) {
  if (state.journal != nullptr) state.journal->forget_unchanged_storage(key);
  ContractPriors* priors = recorded_contract_priors(state);
  if (priors == nullptr) return;
  auto it = priors->storage.find(key);
  if (it != priors->storage.end() &&
      MapShape<ContractStorageMap>::holds(state.contract_storage, key, it->second)) {
    priors->storage.erase(it);
  }
}

// The caller passes the output as it stands before its change, null when there is none. This fills
// the priors only and leaves the journal alone.
void note_contract_output(ChainState& state, const OutPoint& key, const core::UtxoEntry* entry) {
  if (ContractPriors* priors = recorded_contract_priors(state);
      priors != nullptr && !priors->outputs.contains(key)) {
    priors->outputs.emplace(key, entry == nullptr ? std::nullopt : std::optional(*entry));
  }
}

void add_contract_log(ChainState& state, core::ContractLog log, std::size_t limit) {
  ContractPriors* priors = recorded_contract_priors(state);
  add_kept(state, state.contract_logs, std::move(log), limit,
           priors != nullptr ? &priors->logs : nullptr, LogJournal{journal_log_edit});
}

void add_gas_burn_record(ChainState& state, GasBurnRecord record, std::size_t limit) {
  ContractPriors* priors = recorded_contract_priors(state);
  add_kept(state, state.gas_burn_records, std::move(record), limit,
           priors != nullptr ? &priors->burns : nullptr, BurnJournal{journal_burn_edit});
}

void begin_contract_priors(ChainState& state) {
  // A second call for the same block must not take the lengths again: measured after an append,
  // they would count the block's own entry as an older one and restore_list would keep it.
  if (state.recording_priors == nullptr || state.recording_priors->contract) return;
  ContractPriors& priors = state.recording_priors->contract.emplace();
  priors.logs.length = state.contract_logs.size();
  priors.burns.length = state.gas_burn_records.size();
}

void restore_contract_priors(ChainState& state, const ContractPriors& priors) {
  for (const auto& [key, prior] : priors.outputs) {
    auto it = state.utxos.find(key);
    // Absent before and absent now, so there is nothing to undo. Past this check, a missing prior
    // means the output exists, which the erase below relies on.
    if (it == state.utxos.end() && !prior) continue;
    // Must precede the change, as the pointer leads to the entry that is about to be erased or
    // overwritten.
    journal_output(state, key, it == state.utxos.end() ? nullptr : &it->second);
    if (!prior) {
      state.utxos.erase(it);
    } else if (it == state.utxos.end()) {
      state.utxos.emplace(key, *prior);
    } else {
      it->second = *prior;
    }
  }
  for (const auto& [address, prior] : priors.contracts) {
    put_back_entry(state, state.contracts, address, prior, note_contract);
  }
  for (const auto& [key, prior] : priors.storage) {
    put_back_entry(state, state.contract_storage, key, prior, note_contract_storage);
  }
  restore_list(state, state.contract_logs, priors.logs, LogJournal{journal_log_edit});
  restore_list(state, state.gas_burn_records, priors.burns, BurnJournal{journal_burn_edit});
}

void take_back_burn_records_from(ChainState& state, std::uint64_t height) {
  // The records go oldest first, by the height of their block, so those of `height` and above
  // are the last ones.
  while (!state.gas_burn_records.empty() && state.gas_burn_records.back().block_height >= height) {
    // For heights 5, 7, 7, 9 and a `height` of 7, this takes 9 and both 7s and stops at 5.
    journal_burn_edit(state, ListEdit::kTookBack, &state.gas_burn_records.back());
    state.gas_burn_records.pop_back();
  }
}

}  // namespace orvane::storage::detail
