// Marking outputs spent, shared by the appliers of block application.
#pragma once

#include <cstdint>

#include "core/crypto/hash.h"
#include "storage/chain_state.h"
#include "storage/detail/state_journal.h"

namespace orvane::storage::detail {

// The entry stays in the map with `spent` set; naming no entry does nothing.
inline void mark_output_spent(ChainState& state, const core::Hash& tx_hash, std::uint32_t index) {
  auto it = state.utxos.find(OutPoint{tx_hash, index});
  if (it == state.utxos.end()) return;
  journal_output(state, it->first, &it->second);
  it->second.spent = true;
}

}  // namespace orvane::storage::detail
