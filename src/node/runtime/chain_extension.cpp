/*
 * Applies one received block to the runtime's tip and turns the detailed result into the Extension
 * value its caller acts on. A refusal is logged and returned at once, so the steps after the
 * switch run for an applied block alone. Checkpointing is a separate call that captures the tip as
 * it stands at that moment, so it has to follow the block it is meant to cover.
 */
#include "node/runtime/detail/chain_extension.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/codec/hex.h"
#include "node/runtime/block_apply.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/ledger_checkpoints.h"
#include "node/runtime/mempool.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node::detail {

Extension extend_tip(NodeRuntime& runtime, const core::Block& block, ChainObserver& views,
                     storage::BlockCommitOutcome* outcome_out) {
  const auto log = runtime_log();
  const std::uint64_t height = block.header.height;
  BlockApplication applied = apply_block(runtime, block, Leader::verify, runtime.clock,
                                         fmt::format("Block #{}", height), views);
  switch (applied.result) {
    case Applied::applied: break;
    case Applied::leader_refused:
      log->warn("Rejected received block #{}: failed POZ leader-election", height);
      return Extension::leader_refused;
    case Applied::treasury_refused:
      log->warn("Block #{} rejected: invalid treasury withdrawal", height);
      return Extension::treasury_refused;
    case Applied::dividend_refused:
      log->warn("Block #{} rejected: invalid dividend distribution", height);
      return Extension::dividend_refused;
    // Both cases return the same value as a plain consensus rejection below, so a caller cannot
    // tell them apart; only the log text differs.
    case Applied::consensus_panicked:
    case Applied::store_threw:
      log->warn("Refused to apply block #{}: consensus process_block panicked", height);
      return Extension::consensus_refused;
    case Applied::store_refused:
      log->warn("Block #{} rejected: state.apply_block failed", height);
      return Extension::state_refused;
    case Applied::consensus_refused:
      log->warn("Refused to apply block #{}: consensus rejected it: {}", height, *applied.error);
      return Extension::consensus_refused;
  }

  if (applied.stored) {
    log->debug("Extended chain with network block #{} (state root: 0x{})", applied.stored->height,
               core::to_hex(applied.stored->state_root.bytes));
    // The body now lies in the store as committed: it is released later without a read back.
    if (runtime.block_tree) runtime.block_tree->note_stored(block.header.hash());
  }
  // The pool is pruned only after the block is applied, so a refusal returns without reaching
  // these two calls.
  remove_included_transactions(runtime, block.transactions);
  drop_invalid_entries(runtime);
  // This moves the stored outcome away, so it must stay after the block above that reads it. An
  // applied block without a stored outcome yields a default one; a refusal leaves the caller's
  // object unwritten.
  if (outcome_out != nullptr)
    *outcome_out = std::move(applied.stored).value_or(storage::BlockCommitOutcome{});
  return Extension::applied;
}

void checkpoint_ledgers(NodeRuntime& runtime) {
  keep_ledger_checkpoint(runtime, checkpoint_of_tip(runtime));
}

}  // namespace orvane::node::detail
