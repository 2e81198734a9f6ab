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
// the forfeits), exactly where the live chain does.
enum class Views : std::uint8_t { publish, ledgers_only };

// Applies `block`, whose parent is the runtime's tip, through the one per-block step
// (block_step.h). Any result but `applied` comes after the refusal's warning, with the consensus
// engine put back and nothing else changed; the caller decides what becomes of the block. When
// applied, `outcome`, if given, receives what the chain state did with it.
Extension extend_tip(NodeRuntime& runtime, const core::Block& block,
                     Views views = Views::publish,
                     storage::BlockCommitOutcome* outcome = nullptr);

// Records the runtime's ledgers as they stand after the tip block (ledger_checkpoints.h).
void checkpoint_ledgers(NodeRuntime& runtime);

}  // namespace detail
}  // namespace orvane::node
