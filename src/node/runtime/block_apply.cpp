#include "node/runtime/block_apply.h"

#include <cassert>
#include <exception>
#include <utility>
#include <variant>

#include "node/runtime/block_checks.h"
#include "node/runtime/block_step.h"
#include "node/runtime/chain_observer.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/stake_upkeep.h"
#include "node/runtime/state_checkpoint.h"
#include "node/runtime/views.h"

namespace orvane::node {

BlockApplication accept_block(consensus::ConsensusEngine& engine, const core::Block& block,
                              const StoreCommit& store, const core::Clock& clock) {
  // The engine advances part-way before it can still refuse the block, and a store failure comes
  // after it advanced; the backup puts it back in both cases.
  consensus::ConsensusEngine backup = engine.clone();
  std::optional<core::Result<storage::BlockCommitOutcome>> stored;
  bool threw = false;
  const consensus::BlockCommit commit = [&]() -> core::Result<core::DroppedSet> {
    try {
      stored = store();
    } catch (const std::exception& e) {
      stored = core::fail(core::CoreError::storage_error(e.what()));
      threw = true;
    } catch (...) {
      stored = core::fail(core::CoreError::storage_error("unknown failure"));
      threw = true;
    }
    if (!stored) return core::DroppedSet{};
    if (!*stored) return core::fail(stored->error());
    return (*stored)->dropped;
  };
  core::Result<void> verdict;
  try {
    verdict = engine.validate_and_apply_block(block, commit, clock);
  } catch (...) {
    engine = std::move(backup);
    return {Applied::consensus_panicked, std::nullopt, std::nullopt};
  }
  if (stored && !*stored) {
    // The chain state refused or could not write the block and kept its previous state, so the
    // engine must not stay on the block either.
    engine = std::move(backup);
    return {threw ? Applied::store_threw : Applied::store_refused, stored->error(), std::nullopt};
  }
  if (!verdict) {
    engine = std::move(backup);
    return {Applied::consensus_refused, verdict.error(), std::nullopt};
  }
  BlockApplication applied;
  if (stored) applied.stored = std::move(**stored);
  return applied;
}

namespace {

// A judged block's gates and acceptance, with the chain state's commit of it and its ledgers
// inside the engine's. Fills `committed` with the ledgers when the chain state applied it.
BlockApplication judge_block(NodeRuntime& runtime, const core::Block& block, const Judged& judged,
                             BlockCommit& committed) {
  const core::BlockHeader& header = block.header;
  if (judged.leader == Leader::verify &&
      !runtime.consensus.verify_header_leader(header, header.proposer, header.vrf_proof,
                                              header.height, header.timestamp)) {
    return {Applied::leader_refused, std::nullopt, std::nullopt};
  }
  if (!check_block_treasury_withdrawals(runtime, block)) {
    return {Applied::treasury_refused, std::nullopt, std::nullopt};
  }
  if (!check_block_dividend(runtime, block)) {
    return {Applied::dividend_refused, std::nullopt, std::nullopt};
  }
  // What a rebuild from genesis replays on: the engine before the chain's first block, taken
  // when a received block 1 is applied (a start-up on stored blocks takes it in restore_runtime).
  if (judged.leader == Leader::verify && runtime.height == 0 && !runtime.genesis_consensus) {
    runtime.genesis_consensus = runtime.consensus.clone();
  }

  // The chain state commits the block with the ledgers the per-block step derives from it, in
  // one write, from inside the engine's acceptance.
  BlockApplication applied = accept_block(
      runtime.consensus, block,
      [&] {
        commit_block_with_ledgers(runtime, block, committed);
        return std::move(committed.stored);
      },
      *judged.clock);
  if (applied.result == Applied::store_refused &&
      applied.error->kind() == core::ErrorKind::StorageError) {
    runtime.note_store_failure(judged.store_context, *applied.error);
  }
  return applied;
}

// A stored block's acceptance: the engine's unchecked apply and the chain state's replay, with
// the ledgers derived after it, as the commit derives them.
BlockApplication accept_stored_block(NodeRuntime& runtime, const core::Block& block,
                                     storage::ChainState& state, BlockCommit& committed) {
  set_rules_in_force(runtime, state, block.header.height);
  storage::BlockCommitOutcome outcome = state.replay_block_outcome(block);
  runtime.consensus.apply_block(block, outcome.dropped);
  committed.ledgers = derive_block_ledgers(runtime, runtime.consensus, &state, block, outcome);
  BlockApplication applied;
  applied.stored = std::move(outcome);
  return applied;
}

}  // namespace

BlockApplication apply_block(NodeRuntime& runtime, const core::Block& block,
                             const Acceptance& acceptance, ChainObserver& views) {
  const core::BlockHeader& header = block.header;
  const Judged* judged = std::get_if<Judged>(&acceptance);
  BlockCommit committed;
  BlockApplication applied =
      judged != nullptr
          ? judge_block(runtime, block, *judged, committed)
          : accept_stored_block(runtime, block, *std::get<Stored>(acceptance).state, committed);
  if (applied.result != Applied::applied) return applied;

  const storage::BlockCommitOutcome outcome =
      applied.stored.value_or(storage::BlockCommitOutcome{});
  if (!committed.ledgers) {
    committed.ledgers = derive_block_ledgers(runtime, runtime.consensus, nullptr, block, outcome);
  }
  const bool governance_changed = committed.ledgers->governance_changed;
  const bool stake_folded = committed.ledgers->stake_folded;
  adopt_block_ledgers(runtime, std::move(*committed.ledgers));
  // The engine accepted the block on top of the tip, so the tip moves up by one.
  assert(header.height == runtime.height + 1);
  runtime.height = header.height;
  runtime.tip_hash = header.hash();
  views.tip_moved(runtime);

  if (runtime.block_tree) runtime.block_tree->record_dropped(runtime.tip_hash, outcome.dropped);
  if (!stake_folded) update_stake_ledger_after_block(runtime, block, outcome.dropped);
  // After every judged block: the engine weighs the next leaders, and the chain state restricts
  // forfeit debtors' spending, by the ledgers as they now stand. A stored block needs neither: no
  // leader of the replay is checked, and its acceptance sets the rules at each block's parent on
  // the state it replays; the replay's end sets the inputs once (settle_after_replay).
  if (judged != nullptr) set_consensus_inputs(runtime);
  // Every so many blocks the whole state, once the block's own write stands, so that a start-up
  // replays only the blocks above it. The replay of a stored block writes nothing.
  if (judged != nullptr && state_checkpoint_due(runtime)) {
    if (auto written = write_state_checkpoint(runtime); !written) {
      runtime.note_store_failure("Writing the state checkpoint", written.error());
    }
  }
  views.staking_changed(runtime);
  if (governance_changed) views.governance_changed(runtime);
  views.state_changed(runtime);
  return applied;
}

}  // namespace orvane::node
