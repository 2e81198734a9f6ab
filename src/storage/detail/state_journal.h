// The journal of a write path that changes the chain state in place (block commit, block undo):
// what it needs to put the state back exactly as it was when the path's one write fails.
//
// The three maps that grow with the chain and that such a path touches only a few entries of
// (outputs, applied transactions, block heights) are not copied: the places that change them
// save the entry's value before each change, and a roll-back undoes the changes newest first.
// Every other part is copied whole when the journal opens, with those three maps set aside for
// the copy.
#pragma once

#include <cstdint>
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

  // Called before the entry under the key changes (added, replaced, marked, removed).
  void save_output(const OutPoint& key);
  void save_seen_tx(const core::Hash& id);
  void save_block_height(const core::Hash& block_hash);

  // Puts the state back as it was when the journal opened, and closes the journal.
  void roll_back();

 private:
  ChainState& state_;
  bool open_ = true;
  ChainState other_parts_;
  // Each change's key with the value before it, none where there was no entry; oldest first.
  std::vector<std::pair<OutPoint, std::optional<core::UtxoEntry>>> outputs_;
  std::vector<std::pair<core::Hash, bool>> seen_txs_;  // whether the id was there
  std::vector<std::pair<core::Hash, std::optional<std::uint64_t>>> block_heights_;
};

// The hooks of the places that change those three maps; they do nothing without an open journal.
inline void journal_output(ChainState& state, const OutPoint& key) {
  if (state.journal != nullptr) state.journal->save_output(key);
}
inline void journal_seen_tx(ChainState& state, const core::Hash& id) {
  if (state.journal != nullptr) state.journal->save_seen_tx(id);
}
inline void journal_block_height(ChainState& state, const core::Hash& block_hash) {
  if (state.journal != nullptr) state.journal->save_block_height(block_hash);
}

}  // namespace orvane::storage::detail
