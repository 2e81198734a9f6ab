// How long spent outputs stay in the chain state: each block's spends are filed under its height
// and leave the output map once no undo can reach that block, leaving behind only the ids the
// duplicate-id rule still asks about.
#pragma once

#include <cstdint>
#include <vector>

#include "core/crypto/hash.h"
#include "storage/chain_state.h"

namespace orvane::storage::detail {

// Files the outputs the block at `height` spent, with any left at that height or above by a
// branch given up without its undo, and lets go of the spent outputs of the blocks
// kKeptBlockPriors or more below it. Each change is told to the journal.
void file_block_spends(ChainState& state, std::uint64_t height, std::vector<OutPoint> spends);
// Forgets the spends filed at that height: an undone block's, whose outputs are unspent again.
void forget_block_spends(ChainState& state, std::uint64_t height);

// A coinbase or dividend with that id created outputs; its undo forgets it again.
void note_minted_outputs(ChainState& state, const core::Hash& id);
void forget_minted_outputs(ChainState& state, const core::Hash& id);

}  // namespace orvane::storage::detail
