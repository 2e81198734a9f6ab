// A block received from a peer, or read back for a replay, joining the applied chain on top of the
// runtime's tip: apply_block (block_apply.h) with the proposer's election checked, each refusal's
// warning, and the mempool settled after it. Network blocks go through it, and so does the replay
// of a winning branch, so a node that reorganised holds what a node that only saw that branch
// holds.
#pragma once

#include <cstdint>

#include "core/records/block.h"
#include "storage/chain_state.h"

namespace orvane::node {

struct NodeRuntime;
class ChainObserver;

namespace detail {

enum class Extension : std::uint8_t {
  applied,
  leader_refused,     // the proposer was not elected
  treasury_refused,   // a treasury withdrawal is not covered or not due
  dividend_refused,   // the dividend distribution deviates
  consensus_refused,  // consensus acceptance refused it
  state_refused,      // the chain state refused or could not store it
};

// Applies `block`, whose parent is the runtime's tip, showing what it changed through `views`
// (no_views for a replay on a runtime of its own, a DeferredViews for a block of a sync batch).
// Any result but `applied` comes after the refusal's warning, with the consensus engine put back
// and nothing else changed; the caller decides what becomes of the block. When applied,
// `outcome`, if given, receives what the chain state did with it.
Extension extend_tip(NodeRuntime& runtime, const core::Block& block, ChainObserver& views,
                     storage::BlockCommitOutcome* outcome = nullptr);

// Records the runtime's ledgers as they stand after the tip block (ledger_checkpoints.h).
void checkpoint_ledgers(NodeRuntime& runtime);

}  // namespace detail
}  // namespace orvane::node
