// The reset that every rebuild and the forced re-sync share: the chain part of the state emptied.
#pragma once

#include "storage/chain_state.h"

namespace orvane::storage::detail {

inline void reset_chain_part(ChainState& state) {
  state.utxos.clear();
  state.recent_spends.clear();
  state.minted_output_ids.clear();
  state.pruned_minted_ids.clear();
  state.output_changes.note_whole();
  state.outputs_by_owner.drop();
  state.block_heights.clear();
  state.contracts.clear();
  state.contract_storage.clear();
  state.zelvance_accumulator.reset();
  state.contracts_dirty = true;
  state.gas_burn_records.clear();
  state.block_priors.clear();
}

}  // namespace orvane::storage::detail
