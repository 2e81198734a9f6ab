// Undoing the block at the tip when fork choice leaves its branch. The undo first takes back the
// block's contract runs from its contract priors (each contract record, storage entry and output
// they touched as it was, the outputs their transfers and gas settlement created removed, the
// contract logs and gas burn records as they stood), then reverses, one transaction at a time
// from the last, what block application did to the outputs, the applied set, the invite devices
// and the activity and step bookkeeping, forgets the block's hash, then puts back what the rest
// of the block's priors hold (the activity ledger entries, action counts and pending step unlocks
// it touched, the state root and leaf before it), steps the height down and persists. The state
// it leaves is the one the chain below gives applied afresh, and the one a restart loads, except
// for what it deliberately leaves:
// - a block without contract priors (deeper than the kept priors, or recorded before they were
//   kept) keeps what its contract runs did to the contracts, their storage, the logs and the
//   outputs; only its gas burn records go;
// - a block deeper than the kept priors (kKeptBlockPriors) has its activity reversed by rule
//   alone: unlocked-today amounts are not lowered, an activity unlock the cap let through is
//   refunded at the price of now (one it refused is not), a credit keeps the day it moved its
//   entry to, and the state leaf stays;
// - forfeits and the anchor baseline are not touched.
#pragma once

#include <set>

#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "storage/chain_state.h"

namespace orvane::storage {

// Undoes `block`, which must be the block at the state's tip, in memory only: every change goes
// through the journal hooks, so a journal open on the state can put it back and knows which
// stored entries it touched (a reorganisation's switch, which writes once at its end).
// `dropped` as for revert_block below.
void undo_block(ChainState& state, const core::Block& block, const DroppedSet& dropped);

// Undoes `block`, which must be the block at the state's tip, and persists. `dropped` holds the
// positions of the block's transactions that applying it dropped (BlockCommitOutcome::dropped, or what
// ChainState::replay_block gave): those changed nothing, and undoing them would take back what
// an earlier block did under the same id or to the same outputs, so they are passed over. The
// stored block of that height goes in the same atomic write as the persisted state, so a restart
// cannot replay what was undone. When the persist fails its error is the result and the state is
// put back as it was before the call, which is the state the store still holds.
Result<void> revert_block(ChainState& state, const core::Block& block, const DroppedSet& dropped);

}  // namespace orvane::storage
