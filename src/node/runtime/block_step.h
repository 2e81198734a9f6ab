// The one per-block step: what a block does to every ledger the node keeps beside the chain
// state (the forfeits in force at it, the governance ledger, the stake ledger with its vault, the
// rewards tracker's unlocked credits and burned total, the consensus engine's offences), as a
// function of those ledgers at the block's parent and of the block. Live extension, production,
// the replay of a reorganisation and the start-up replay all run it, so a node holds the same
// ledgers whichever way it reached its tip; a commit writes what the block changed in the block's
// own batch, so a kill cannot leave the ledgers and the chain one block apart.
#pragma once

#include <optional>
#include <vector>

#include "consensus/engine.h"
#include "core/base/error.h"
#include "core/records/block.h"
#include "governance/governance_ledger.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_ledger.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::node {

struct NodeRuntime;

// The ledgers after one block, derived on copies of the runtime's: a block the store refuses
// leaves the runtime's own untouched.
struct BlockLedgers {
  governance::GovernanceLedger governance;
  governance::RewardsTracker rewards;
  governance::StakeLedger stake_ledger;
  // The block's slashes, in block order; their offences go to the engine on adoption.
  std::vector<governance::SlashOutcome> slashes;
  bool governance_changed = false;  // a proposal or delegation changed, or the treasury paid
  bool unlocked_changed = false;
  // False when the stake ledger did not stand at the block's parent (a dirty ledger, one left
  // elsewhere): it is then left as it was, for a rebuild through the block after adoption.
  bool stake_folded = false;
  // What became of the block's contract transactions, kept beside the block for the views.
  storage::ContractRuns contract_runs;
};

// What the chain state judges the block at `height` by that lives outside it: the forfeits its
// stake ledger's vault holds, and the validators the consensus engine's registry holds at that
// height (the keys a step voucher may carry). Set into the chain state before each block on every
// path, with the runtime's ledgers at the block's parent, so that whether a spend is refused for
// an unpaid forfeit, and whether a voucher counts, depends only on the chain below it.
void set_rules_in_force(const NodeRuntime& runtime, storage::ChainState& state,
                        std::uint64_t height);

// Derives the ledgers after `block` from the runtime's (those at its parent). `engine` is the
// consensus engine after the block (its registry judges slash evidence), `state` the chain state
// after it (none without one), `outcome` what the chain state did with the block.
BlockLedgers derive_block_ledgers(const NodeRuntime& runtime,
                                  const consensus::ConsensusEngine& engine,
                                  const storage::ChainState* state, const core::Block& block,
                                  const storage::BlockCommitOutcome& outcome);

// Adds to `batch` the record of what became of the block's contract transactions
// (storage/contract_runs.h), kept beside the block for the transaction view; nothing for a block
// without one. Every path that stores a block writes its record through this one call: the
// block's own batch, a reorganisation's write, the rebuild above a snapshot anchor, and the undo
// and store of a snapshot node's switch.
[[nodiscard]] core::Result<void> add_contract_runs_record(const core::BlockHeader& header,
                                                          const storage::ContractRuns& runs,
                                                          const storage::Storage& store,
                                                          storage::WriteBatch& batch);

// Adds to the block's batch the stored ledgers the block changed: the governance ledger, the
// unlocked credits, the record of its contract runs and, when one falls due, the stake
// checkpoint.
[[nodiscard]] core::Result<void> add_block_ledger_writes(const NodeRuntime& runtime,
                                                         const BlockLedgers& ledgers,
                                                         const core::BlockHeader& header,
                                                         const storage::Storage& store,
                                                         storage::WriteBatch& batch);

// The runtime takes the derived ledgers once the block stands: governance, rewards (its
// production counter kept), the stake ledger when folded, and each slash's offence with the
// consensus engine, which must have applied the block.
void adopt_block_ledgers(NodeRuntime& runtime, BlockLedgers ledgers);

// A block's commit together with its ledgers: the chain state commits the block with the derived
// ledgers' writes in the same batch. Called from inside the consensus engine's acceptance of the
// block (as its commit), so `ledgers` is filled only once the chain state applied the block; the
// caller adopts them once the engine accepted it. Without a chain state nothing is committed and
// the result is none.
struct BlockCommit {
  std::optional<core::Result<storage::BlockCommitOutcome>> stored;
  std::optional<BlockLedgers> ledgers;
};
void commit_block_with_ledgers(NodeRuntime& runtime, const core::Block& block, BlockCommit& commit);

}  // namespace orvane::node
