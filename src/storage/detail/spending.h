// Marking outputs spent and adding outputs where the caller already knows their place, shared by
// the appliers of block application.
#pragma once

#include <cstdint>

#include "core/crypto/hash.h"
#include "storage/chain_state.h"
#include "storage/detail/spent_outputs.h"
#include "storage/detail/state_journal.h"

namespace orvane::storage::detail {

// The entry leaves the map for the priors of the block, whose undo gives it back
// (take_spent_output): `entry` is no longer valid after.
inline void mark_output_spent(ChainState& state, UtxoMap::iterator entry) {
  take_spent_output(state, entry);
}

// Naming no entry does nothing.
inline void mark_output_spent(ChainState& state, const core::Hash& tx_hash, std::uint32_t index) {
  auto it = state.utxos.find(OutPoint{tx_hash, index});
  if (it != state.utxos.end()) mark_output_spent(state, it);
}

// add_output_utxo for an output whose key sorts right before `hint` (the end: after every key),
// as the outputs of one transaction do before the first key above its id: the map then takes it
// without a walk from the root. A wrong hint costs only that walk. Gives the entry's position.
UtxoMap::iterator add_output_utxo_before(ChainState& state, UtxoMap::iterator hint,
                                         const core::Hash& tx_hash, std::uint32_t index,
                                         const core::TxOutput& output);

}  // namespace orvane::storage::detail
