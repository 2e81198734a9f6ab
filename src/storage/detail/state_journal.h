// The journal of a write path that changes the chain state in place (block commit, block undo):
// what it needs to put the state back exactly as it was when the path's one write fails.
//
// Nothing that grows with the chain is copied on every block:
// - the outputs, applied transactions and block heights, of which such a path touches a few
//   entries: the places that change them save the entry's value before each change, and a
//   roll-back undoes the changes newest first;
// - the contracts, their storage, the contract logs and the gas burn records, which only contract
//   runs change (and an undo, the burn records): copied on the first such change of the path;
// - the anchor baseline, which neither path changes.
// Every other part is copied whole when the journal opens, with those set aside for the copy.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/utxo.h"
#include "storage/chain_state.h"

namespace orvane::storage::detail {

class StateJournal {
 public:
  // Opens the journal on `state`, which must have none open; closed when it goes.
  explicit StateJournal(ChainState& state);
  ~StateJournal();
  StateJournal(const StateJournal&) = delete;
  StateJournal& operator=(const StateJournal&) = delete;

  // Called before the output under the key changes (added, replaced, marked, removed), with the
  // entry there now, or null where there is none. The caller has it at hand: a second look-up
  // of every output a block touches would cost a commit more than the rest of the journal.
  void save_output(const OutPoint& key, const core::UtxoEntry* entry);
  void save_seen_tx(const core::Hash& id);
  void save_block_height(const core::Hash& block_hash);
  // Called before a contract run, or anything else that changes the contracts, their storage,
  // the contract logs or the gas burn records; only the first call of a path copies them.
  void save_contract_parts();

  // Puts the state back as it was when the journal opened, and closes the journal.
  void roll_back();

 private:
  struct ContractParts {
    ContractMap contracts;
    ContractStorageMap contract_storage;
    std::deque<core::ContractLog> contract_logs;
    std::deque<GasBurnRecord> gas_burn_records;
  };

  ChainState& state_;
  bool open_ = true;
  ChainState other_parts_;
  std::optional<ContractParts> contract_parts_;
  // Each change's key with the value before it, none where there was no entry; oldest first.
  std::vector<std::pair<OutPoint, std::optional<core::UtxoEntry>>> outputs_;
  std::vector<std::pair<core::Hash, bool>> seen_txs_;  // whether the id was there
  std::vector<std::pair<core::Hash, std::optional<std::uint64_t>>> block_heights_;
};

// The hooks of the places that change what is not copied; they do nothing without an open journal.
inline void journal_output(ChainState& state, const OutPoint& key, const core::UtxoEntry* entry) {
  if (state.journal != nullptr) state.journal->save_output(key, entry);
}
inline void journal_seen_tx(ChainState& state, const core::Hash& id) {
  if (state.journal != nullptr) state.journal->save_seen_tx(id);
}
inline void journal_block_height(ChainState& state, const core::Hash& block_hash) {
  if (state.journal != nullptr) state.journal->save_block_height(block_hash);
}
inline void journal_contract_parts(ChainState& state) {
  if (state.journal != nullptr) state.journal->save_contract_parts();
}

}  // namespace orvane::storage::detail
