// Spent outputs: a block that spends one takes its entry out of the output map into the block's
// priors (and so into the block's own row of the store), leaving behind only the id the
// duplicate-id rule still asks about; an undo puts the entries back. Spent entries an earlier
// state image brought with `spent` set are filed under the height of the block that spent them
// and leave the map once no undo can reach that block.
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

// Takes the entry out of the map: into the priors of the block being recorded, for its undo, or
// (no block recorded: a test poking the state) left in the map with `spent` set. Told to the
// journal first.
void take_spent_output(ChainState& state, UtxoMap::iterator entry);
// Puts back the entries the block's priors hold as it spent them, unspent, each told to the
// journal; the priors must hold them in memory (bring_back_spent_outputs).
void put_back_spent_outputs(ChainState& state, const BlockPriors& priors);

// A coinbase or dividend with that id created outputs; its undo forgets it again.
void note_minted_outputs(ChainState& state, const core::Hash& id);
void forget_minted_outputs(ChainState& state, const core::Hash& id);

}  // namespace orvane::storage::detail
