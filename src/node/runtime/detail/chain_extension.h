// The one way a block joins the applied chain on top of the runtime's tip: the treasury and
// dividend gates, consensus acceptance with the chain-state commit inside it, then governance,
// staking, rewards and the views. Network blocks go through it, and so does the replay of a
// winning branch, so a node that reorganised holds what a node that only saw that branch holds.
#pragma once

#include <cstdint>

#include "core/records/block.h"
#include "storage/chain_state.h"

namespace orvane::node {

struct NodeRuntime;

namespace detail {

enum class Extension : std::uint8_t {
  applied,
  leader_refused,    // the proposer was not elected
  treasury_refused,  // a treasury withdrawal is not covered or not due
  dividend_refused,  // the dividend distribution deviates
  consensus_refused, // consensus acceptance refused it
  state_refused,     // the chain state refused or could not store it
};

// Whether an extension refreshes the views RPC reads. A replay on a runtime of its own skips
// them; it still refreshes what the views write back into the ledgers (the engine's stake table,
// the forfeits), exactly where the live chain does. A block of a sync batch leaves them, the
// chain height among them, for the batch's end (DeferredViews), once the batch is durable.
enum class Views : std::uint8_t { publish, ledgers_only, after_batch };

// What the blocks of a sync batch left to publish_deferred_views.
struct DeferredViews {
  bool due = false;  // a block was applied
  bool governance_changed = false;
};

// Applies `block`, whose parent is the runtime's tip, through the one per-block step
// (block_step.h). Any result but `applied` comes after the refusal's warning, with the consensus
// engine put back and nothing else changed; the caller decides what becomes of the block. When
// applied, `outcome`, if given, receives what the chain state did with it.
// With Views::after_batch, `deferred` (required) gathers what the batch's end publishes.
Extension extend_tip(NodeRuntime& runtime, const core::Block& block,
                     Views views = Views::publish,
                     storage::BlockCommitOutcome* outcome = nullptr,
                     DeferredViews* deferred = nullptr);

// The views that blocks applied with Views::after_batch left, as the last of them would have
// published them.
void publish_deferred_views(NodeRuntime& runtime, const DeferredViews& deferred);

// Records the runtime's ledgers as they stand after the tip block (ledger_checkpoints.h).
void checkpoint_ledgers(NodeRuntime& runtime);

}  // namespace detail
}  // namespace orvane::node
