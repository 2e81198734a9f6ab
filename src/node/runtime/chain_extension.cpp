#include "node/runtime/detail/chain_extension.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "governance/governance_transactions.h"
#include "governance/ledger_store.h"
#include "governance/proposal_settlement.h"
#include "governance/supply.h"
#include "node/runtime/block_checks.h"
#include "node/runtime/block_step.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/ledger_checkpoints.h"
#include "node/runtime/mempool.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/stake_upkeep.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"

namespace orvane::node::detail {

Extension extend_tip(NodeRuntime& runtime, const core::Block& block, Views views,
                     storage::BlockCommitOutcome* outcome_out, DeferredViews* deferred) {
  const auto log = runtime_log();
  if (views == Views::after_batch && deferred == nullptr) views = Views::publish;
  const core::BlockHeader& header = block.header;
  const std::uint64_t height = header.height;

  if (!runtime.consensus.verify_header_leader(header, header.proposer, header.vrf_proof, height,
                                              header.timestamp)) {
    log->warn("Rejected received block #{}: failed POZ leader-election", height);
    return Extension::leader_refused;
  }
  if (!check_block_treasury_withdrawals(runtime, block)) {
    log->warn("Block #{} rejected: invalid treasury withdrawal", height);
    return Extension::treasury_refused;
  }
  if (!check_block_dividend(runtime, block)) {
    log->warn("Block #{} rejected: invalid dividend distribution", height);
    return Extension::dividend_refused;
  }

  // What a rebuild from genesis replays on: the engine before the chain's first block.
  if (runtime.height == 0 && !runtime.genesis_consensus) {
    runtime.genesis_consensus = runtime.consensus.clone();
  }
  consensus::ConsensusEngine backup = runtime.consensus.clone();
  BlockCommit committed;
  const consensus::BlockCommit commit = [&]() -> core::Result<core::DroppedSet> {
    commit_block_with_ledgers(runtime, block, committed);
    if (!committed.stored) return core::DroppedSet{};
    if (!*committed.stored) return core::fail(committed.stored->error());
    return (*committed.stored)->dropped;
  };
  core::Result<void> verdict;
  try {
    verdict = runtime.consensus.validate_and_apply_block(block, commit, runtime.clock);
  } catch (...) {
    runtime.consensus = std::move(backup);
    log->warn("Refused to apply block #{}: consensus process_block panicked", height);
    return Extension::consensus_refused;
  }
  const auto& stored = committed.stored;
  if (stored && !*stored) {
    runtime.consensus = std::move(backup);
    if (stored->error().kind() == core::ErrorKind::StorageError) {
      runtime.note_store_failure(fmt::format("Block #{}", height), stored->error());
    }
    log->warn("Block #{} rejected: state.apply_block failed", height);
    return Extension::state_refused;
  }
  if (!verdict) {
    runtime.consensus = std::move(backup);
    log->warn("Refused to apply block #{}: consensus rejected it: {}", height, verdict.error());
    return Extension::consensus_refused;
  }

  storage::BlockCommitOutcome outcome;
  if (stored) {
    outcome = **stored;
    log->debug("Extended chain with network block #{} (state root: 0x{})", outcome.height,
               core::to_hex(outcome.state_root.bytes));
  }
  if (!committed.ledgers) {
    committed.ledgers = derive_block_ledgers(runtime, runtime.consensus, nullptr, block, outcome);
  }
  const bool governance_changed = committed.ledgers->governance_changed;
  const bool stake_folded = committed.ledgers->stake_folded;
  adopt_block_ledgers(runtime, std::move(*committed.ledgers));
  if (outcome_out != nullptr) *outcome_out = outcome;

  runtime.height = height;
  runtime.tip_hash = header.hash();
  if (views == Views::after_batch) {
    deferred->due = true;
    deferred->governance_changed = deferred->governance_changed || governance_changed;
  } else {
    publish_tip(runtime);
  }
  remove_included_transactions(runtime, block.transactions);
  if (runtime.block_tree) runtime.block_tree->record_dropped(header.hash(), outcome.dropped);
  if (!stake_folded) update_stake_ledger_after_block(runtime, block, outcome.dropped);
  // After every block: the engine weighs the next leaders, and the chain state restricts
  // forfeit debtors' spending, by the ledgers as they now stand.
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  if (governance_changed && views == Views::publish) publish_governance_views(runtime);
  drop_invalid_entries(runtime);
  if (views == Views::publish) {
    refresh_activity_stats(runtime);
    refresh_balance_indexes(runtime);
    publish_state_views(runtime);
  }
  return Extension::applied;
}

void publish_deferred_views(NodeRuntime& runtime, const DeferredViews& deferred) {
  if (!deferred.due) return;
  publish_tip(runtime);
  if (deferred.governance_changed) publish_governance_views(runtime);
  refresh_activity_stats(runtime);
  refresh_balance_indexes(runtime);
  publish_state_views(runtime);
}

void checkpoint_ledgers(NodeRuntime& runtime) {
  keep_ledger_checkpoint(runtime, checkpoint_of_tip(runtime));
}

}  // namespace orvane::node::detail
