#include "node/runtime/reorg.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/codec/hex.h"
#include "governance/ledger_store.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_checkpoint.h"
#include "node/runtime/detail/chain_extension.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/mempool.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_transfer.h"
#include "node/runtime/stake_upkeep.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "storage/rebuild.h"
#include "storage/reorg_undo.h"

namespace orvane::node {

namespace {

using Extension = detail::Extension;

// The working values of one reorganisation.
struct ReorgPlan {
  std::vector<core::Hash> old_path;
  std::vector<core::Hash> new_path;
  std::size_t common = 0;  // leading entries the two paths share
  std::optional<core::Hash> fork;
  std::vector<core::Block> reverted;  // the abandoned branch, newest first
  std::vector<core::Block> applied;   // the winning branch, oldest first
  std::uint64_t new_height = 0;
  bool coinbase_only = true;
  // No abandoned block carries a contract run, whose effects on the contracts, their storage and
  // logs the chain state's undo leaves: undoing the branch gives the state at the fork exactly.
  bool undo_exact = true;
  bool above_anchor = false;
};

bool runs_contract(const core::Transaction& tx) {
  using Kind = core::TransactionType;
  return tx.tx_type.is<Kind::ContractDeployment>() || tx.tx_type.is<Kind::ContractExecution>() ||
         tx.tx_type.is<Kind::ContractUpgrade>();
}

std::vector<core::Hash> tail_from(const std::vector<core::Hash>& path, std::size_t from) {
  return std::vector<core::Hash>(path.begin() + static_cast<std::ptrdiff_t>(from), path.end());
}

ReorgPlan plan_reorg(const NodeRuntime& runtime, const core::Hash& tip) {
  const BlockTree& tree = *runtime.block_tree;
  ReorgPlan plan;
  plan.old_path = tree.path_between(runtime.tip_hash);
  plan.new_path = tree.path_between(tip);
  while (plan.common < plan.old_path.size() && plan.common < plan.new_path.size() &&
         plan.old_path[plan.common] == plan.new_path[plan.common]) {
    ++plan.common;
  }
  if (!plan.old_path.empty()) {
    plan.fork = plan.common == 0 ? plan.old_path.front() : plan.old_path[plan.common - 1];
  }
  const BodyReader reader = stored_body_reader(runtime);
  plan.reverted = collect_reverted_blocks(tree, tail_from(plan.old_path, plan.common), reader);
  plan.applied = collect_blocks_by_hash(tree, tail_from(plan.new_path, plan.common), reader);
  if (const core::BlockHeader* header = tree.header_of(tip)) plan.new_height = header->height;
  for (const core::Block& block : plan.reverted) {
    for (const core::Transaction& tx : block.transactions) {
      if (!tx.is_coinbase()) plan.coinbase_only = false;
      if (runs_contract(tx)) plan.undo_exact = false;
    }
  }
  if (runtime.snapshot_node && runtime.snapshot_anchor_height && runtime.anchor_utxos &&
      plan.common > 0) {
    const core::BlockHeader* fork = plan.fork ? tree.header_of(*plan.fork) : nullptr;
    plan.above_anchor = (fork != nullptr ? fork->height : 0) >= *runtime.snapshot_anchor_height;
  }
  return plan;
}

// Removes the winning tip from the tree, so fork choice does not pick it again at once.
bool refuse_tip(NodeRuntime& runtime, const core::Hash& tip) {
  runtime.block_tree->remove_block(tip);
  return false;
}

// The quick leader check of the winning branch's first block, before any replay: a branch whose
// first proposer was not elected at the fork is refused without replaying anything. It is made
// only against the engine exactly as it stood after the fork block (the checkpoint taken there):
// the live engine holds what the abandoned branch registered and pruned, and judging the branch
// by it would refuse chains a node that followed them from genesis accepts. Without that
// checkpoint, and for every later block, the replay's own full check decides.
bool winning_leaders_elected(const NodeRuntime& runtime, const ReorgPlan& plan) {
  if (!plan.fork || plan.applied.empty()) return true;
  const auto checkpoint =
      std::find_if(runtime.ledger_checkpoints.rbegin(), runtime.ledger_checkpoints.rend(),
                   [&](const LedgerCheckpoint& c) { return c.block == *plan.fork; });
  if (checkpoint == runtime.ledger_checkpoints.rend()) return true;
  const core::BlockHeader& header = plan.applied.front().header;
  return checkpoint->consensus.verify_header_leader_relaxed(header, header.proposer,
                                                            header.vrf_proof, header.height,
                                                            header.timestamp);
}

consensus::ConsensusEngine engine_before_first_block(const NodeRuntime& runtime) {
  if (runtime.genesis_consensus) return runtime.genesis_consensus->clone();
  // Without a copy from before block 1, what the chain wrote into the engine is taken out.
  consensus::ConsensusEngine engine = runtime.consensus.clone();
  engine.validator_registry.clear();
  engine.stake_weights.clear();
  engine.first_seen_heights.clear();
  engine.offense_log.clear();
  engine.banned_until.clear();
  engine.stake_unit_override.reset();
  engine.current_height = 0;
  engine.current_epoch = 0;
  engine.last_block_timestamp = 0;
  engine.last_block_hash = core::Hash{};
  engine.last_block_vrf_output = {};
  return engine;
}

// Where the replay of the winning chain stopped.
struct ReplayRefusal {
  Extension why = Extension::applied;
  std::uint64_t height = 0;
};

// A runtime of its own, no store, with the live runtime's settings and nothing applied yet.
NodeRuntime scratch_runtime(const NodeRuntime& runtime) {
  NodeRuntime scratch = NodeRuntime::make(runtime.miner_address, runtime.clock);
  scratch.genesis_consensus = engine_before_first_block(runtime);
  scratch.consensus = scratch.genesis_consensus->clone();
  scratch.treasury_address = runtime.treasury_address;
  scratch.team_address = runtime.team_address;
  scratch.epoch_blocks = runtime.epoch_blocks;
  scratch.dividend_enforce_from_height = runtime.dividend_enforce_from_height;
  scratch.stake_anchor = runtime.stake_anchor;
  return scratch;
}

// The scratch runtime at genesis: it is to see the whole winning chain, exactly as a node that
// followed that chain from its first block.
NodeRuntime scratch_at_genesis(const NodeRuntime& runtime) {
  NodeRuntime scratch = scratch_runtime(runtime);
  reset_staking_vault_from_anchor(scratch);
  const core::Block genesis = core::Block::genesis();
  if (runtime.chain_state) {
    scratch.chain_state.emplace();
    scratch.chain_state->activity_contract = runtime.chain_state->activity_contract;
    (void)scratch.chain_state->apply_block(genesis);
  }
  scratch.block_tree.emplace(genesis);
  scratch.tip_hash = genesis.header.hash();
  return scratch;
}

// Whether the chain state's undo of `block` gives back exactly the state below it: a block of
// coinbases only always; any other needs what applying it dropped (undoing a dropped transaction
// would take back an earlier block's effects) and the priors its application kept (its activity
// entries, action counts, step unlocks and state leaf as they were), without which the undo
// reverses them by rule alone.
bool undo_exact_for(const storage::ChainState& state, const core::Block& block,
                    const DroppedSet* dropped) {
  const bool coinbases_only =
      std::all_of(block.transactions.begin(), block.transactions.end(),
                  [](const core::Transaction& tx) { return tx.is_coinbase(); });
  if (coinbases_only) return true;
  return dropped != nullptr && state.block_priors.contains(block.header.height);
}

// The scratch runtime at the fork block, when that is exact: the ledgers checkpointed right after
// the fork block, and the chain state with the abandoned branch undone, which is exact when that
// branch ran no contract. None otherwise.
std::optional<NodeRuntime> scratch_at_fork(const NodeRuntime& runtime, const ReorgPlan& plan) {
  if (!plan.undo_exact || !plan.fork || !runtime.chain_state || plan.common == 0) {
    return std::nullopt;
  }
  // Both paths must run whole from the root for the fork to be their common ancestor.
  const core::Hash& root = runtime.block_tree->root_hash();
  if (plan.old_path.front() != root || plan.new_path.front() != root) return std::nullopt;
  const auto checkpoint =
      std::find_if(runtime.ledger_checkpoints.rbegin(), runtime.ledger_checkpoints.rend(),
                   [&](const LedgerCheckpoint& c) { return c.block == *plan.fork; });
  if (checkpoint == runtime.ledger_checkpoints.rend()) return std::nullopt;
  std::optional<core::Block> fork = runtime.block_tree->load(*plan.fork, stored_body_reader(runtime));
  if (!fork) return std::nullopt;
  // A stake ledger that stands at the fork block, clean, is folded by each winning block, as on a
  // node that followed that branch, the blocks on a multiple of 1,000 included. Any other would
  // be rebuilt from blocks below the fork, which this runtime lacks.
  const governance::StakeLedger& stake = checkpoint->stake_ledger;
  if (stake.dirty || stake.tip != *plan.fork || stake.height != fork->header.height) {
    return std::nullopt;
  }

  storage::ChainState state = runtime.chain_state->clone();
  state.storage.reset();
  for (const core::Block& block : plan.reverted) {
    const DroppedSet* dropped = runtime.block_tree->dropped_of(block.header.hash());
    if (!undo_exact_for(state, block, dropped)) return std::nullopt;
    if (!storage::revert_block(state, block, dropped != nullptr ? *dropped : DroppedSet{})) {
      return std::nullopt;
    }
  }
  NodeRuntime scratch = scratch_runtime(runtime);
  scratch.consensus = checkpoint->consensus.clone();
  scratch.governance = checkpoint->governance;
  scratch.rewards = checkpoint->rewards;
  scratch.stake_ledger = checkpoint->stake_ledger;
  scratch.chain_state = std::move(state);
  scratch.height = fork->header.height;
  scratch.tip_hash = *plan.fork;
  scratch.block_tree.emplace(std::move(*fork));
  return scratch;
}

// The stake ledger right after the latest winning block on a multiple of 1,000: the stake
// checkpoint a node that followed the winning chain holds in its store.
struct DueStakeCheckpoint {
  governance::StakeLedger ledger;
  core::BlockHeader header;
};

// Runs `blocks` through the chain extension on the scratch runtime, every gate included; the
// scratch then holds the ledgers the live runtime takes on when it commits, and checkpoints of
// the last of them.
bool replay_onto(NodeRuntime& scratch, const std::vector<core::Block>& blocks,
                 ReplayRefusal& refusal, std::vector<storage::AdmittedBlock>& admitted,
                 std::optional<DueStakeCheckpoint>* stake_due = nullptr) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const core::Block& block = blocks[i];
    scratch.block_tree->insert_block(block);
    storage::BlockCommitOutcome outcome;
    const Extension result =
        detail::extend_tip(scratch, block, detail::Views::ledgers_only, &outcome);
    admitted.push_back(storage::AdmittedBlock{&block, std::move(outcome.forfeit_refused),
                                              std::move(outcome.proof_failed),
                                              std::move(outcome.voucher_refused)});
    if (result != Extension::applied) {
      refusal = ReplayRefusal{result, block.header.height};
      return false;
    }
    if (i + kLedgerCheckpoints >= blocks.size()) detail::checkpoint_ledgers(scratch);
    if (stake_due != nullptr && block.header.height % governance::kStakeCheckpointInterval == 0 &&
        scratch.stake_ledger.tip == scratch.tip_hash && !scratch.stake_ledger.dirty) {
      stake_due->emplace(DueStakeCheckpoint{scratch.stake_ledger, block.header});
    }
  }
  return true;
}

void log_replay_refusal(const ReplayRefusal& refusal, std::uint64_t new_height) {
  const auto log = runtime_log();
  switch (refusal.why) {
    case Extension::leader_refused:
      log->warn("Refusing reorg onto #{}: a block on the winning branch failed leader-election "
                "verification",
                new_height);
      return;
    case Extension::dividend_refused:
      log->warn("Refusing reorg onto #{}: a block on the winning branch carries an invalid "
                "dividend distribution ([B-2])",
                new_height);
      return;
    case Extension::treasury_refused:
      log->warn("Refusing reorg onto #{}: block #{} on the winning branch carries an invalid "
                "treasury withdrawal",
                new_height, refusal.height);
      return;
    case Extension::consensus_refused:
    case Extension::state_refused:
    case Extension::applied:
      log->warn("Refusing reorg onto #{}: block #{} on the winning branch was refused by "
                "consensus or the chain state",
                new_height, refusal.height);
      return;
  }
}

void publish_committed_tip(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  runtime.rpc->set_chain_height(runtime.height);
  refresh_activity_stats(runtime);
  refresh_balance_indexes(runtime);
  rpc::ValidatorList validators;
  for (const consensus::Participant& p : runtime.consensus.registered_validators()) {
    validators.emplace_back(p.address.to_string(), p.weight);
  }
  runtime.rpc->set_validators(std::move(validators));
  runtime.rpc->set_banned_validators({});
}

// The dry run of the stake-ledger rebuild onto the new tip, which checks every dividend of the
// way; the ledger is as it was afterwards. False after the refusal's warning.
bool dividends_replay(NodeRuntime& runtime, const core::Hash& tip, std::uint64_t new_height) {
  const governance::StakeLedger saved = runtime.stake_ledger;
  const bool ok = rebuild_stake_ledger(runtime, tip, true);
  runtime.stake_ledger = saved;
  if (!ok) {
    runtime_log()->warn("Refusing reorg onto #{}: a block on the winning branch carries an invalid "
                        "dividend distribution ([B-2])",
                        new_height);
  }
  return ok;
}

// After the new tip is committed: the views of the tip, the stake ledger brought there, and the
// views that follow the ledgers.
void settle_committed_tip(NodeRuntime& runtime, const core::Hash& tip, std::uint64_t new_height) {
  publish_committed_tip(runtime);
  if (!rebuild_stake_ledger(runtime, tip, false)) {
    runtime_log()->warn("Stake ledger rebuild after reorg to height {} failed; ledger stays at "
                        "height {} until the next audit",
                        new_height, runtime.stake_ledger.height);
  }
  publish_rpc_views(runtime);
}

std::vector<core::Block> with_genesis(const NodeRuntime& runtime, std::vector<core::Block> blocks) {
  const core::Block* root = runtime.block_tree->get(runtime.block_tree->root_hash());
  blocks.insert(blocks.begin(), root != nullptr ? *root : core::Block::genesis());
  return blocks;
}

void record_dropped(NodeRuntime& runtime, const std::vector<core::Block>& blocks,
                    const std::vector<DroppedSet>& dropped) {
  for (std::size_t i = 0; i < blocks.size() && i < dropped.size(); ++i) {
    runtime.block_tree->record_dropped(blocks[i].header.hash(), dropped[i]);
  }
}

// The abandoned blocks are about to leave the store: their bodies stay in the tree, where fork
// choice may need them again.
void keep_abandoned_bodies(NodeRuntime& runtime, const ReorgPlan& plan) {
  for (const core::Block& block : plan.reverted) runtime.block_tree->keep_body(block);
}

// The stored ledgers of the replay's runtime, for the reorganisation's one write: the stake
// checkpoint too when the winning branch passed a multiple of 1,000, or the store would keep the
// abandoned branch's (or an older one) where the winning chain's belongs.
core::Result<void> add_reorg_ledger_writes(const NodeRuntime& winner,
                                           const std::optional<DueStakeCheckpoint>& stake_due,
                                           const storage::Storage& store,
                                           storage::WriteBatch& batch) {
  if (auto added = governance::add_governance_ledger(winner.governance, store, batch); !added) {
    return added;
  }
  if (stake_due) {
    (void)governance::add_stake_checkpoint(stake_due->ledger, stake_due->header,
                                           winner.stake_anchor.height, store, batch);
  }
  return governance::add_unlocked_rewards(winner.rewards.unlocked_rewards, store, batch);
}

// Undoes the abandoned branch and stores the winning one. On any failure the state in memory is
// put back and the store is rewritten to the old chain in one write, so both still describe the
// old tip; a store that refuses even that is a store fault.
bool revert_and_store(NodeRuntime& runtime, const ReorgPlan& plan,
                      const std::vector<core::Block>& old_chain) {
  keep_abandoned_bodies(runtime, plan);
  storage::ChainState& state = *runtime.chain_state;
  storage::ChainState before = state.clone();
  std::optional<core::CoreError> failure;
  std::uint64_t failed_at = 0;
  for (const core::Block& block : plan.reverted) {
    const DroppedSet* dropped = runtime.block_tree->dropped_of(block.header.hash());
    if (auto undone = storage::revert_block(state, block, dropped ? *dropped : DroppedSet{});
        !undone) {
      failure = undone.error();
      failed_at = block.header.height;
      break;
    }
  }
  std::vector<DroppedSet> applied_dropped;
  for (const core::Block& block : plan.applied) {
    if (failure) break;
    // The abandoned branch carried only coinbases, so it registered no one: the live registry
    // stands for the fork's.
    state.step_voucher_signers = runtime.consensus.validators_registered_at(block.header.height);
    auto stored = state.apply_block(block);
    if (!stored) {
      failure = stored.error();
      failed_at = block.header.height;
      break;
    }
    applied_dropped.push_back(stored->dropped);
  }
  if (!failure) {
    record_dropped(runtime, plan.applied, applied_dropped);
    return true;
  }
  runtime_log()->error("Reorg undo/apply failed at block #{}: {}; staying at height {}", failed_at,
                       *failure, runtime.height);
  state = std::move(before);
  storage::RebuildOutcome back = storage::rebuild_canonical_chain(state, old_chain);
  if (!back.persisted) runtime.note_store_failure("Reorg", back.persisted.error(), false);
  return false;
}


// The ledgers of the winning branch on a snapshot node: the anchor the node imported, installed on
// a runtime of its own, with the winning blocks above the anchor run through the chain extension,
// every gate included. None when the anchor is not kept whole (a column written before it was) or
// there is no chain state.
std::optional<NodeRuntime> snapshot_scratch(const NodeRuntime& runtime) {
  if (!runtime.store || !runtime.chain_state) return std::nullopt;
  std::optional<ChainSnapshot> anchor = read_anchor_snapshot(*runtime.store);
  if (!anchor || anchor->height != runtime.snapshot_anchor_height) return std::nullopt;
  NodeRuntime scratch = scratch_runtime(runtime);
  scratch.chain_state.emplace();
  scratch.chain_state->activity_contract = runtime.chain_state->activity_contract;
  if (auto installed = install_anchor_snapshot(scratch, *anchor); !installed) return std::nullopt;
  return scratch;
}

// Steps 5 to 7 for a snapshot node, whose history below the anchor is not held: the chain state
// and every ledger come from the anchor and the blocks above it.
bool reorg_snapshot_node(NodeRuntime& runtime, const core::Hash& tip, const ReorgPlan& plan) {
  const auto log = runtime_log();
  std::optional<NodeRuntime> winner;
  std::vector<core::Block> above;
  if (plan.above_anchor) {
    const BodyReader reader = stored_body_reader(runtime);
    for (core::Block& block : collect_path_blocks(*runtime.block_tree, plan.new_path, reader)) {
      if (block.header.height > *runtime.snapshot_anchor_height) above.push_back(std::move(block));
    }
    winner = snapshot_scratch(runtime);
  }
  if (winner) {
    // The replay runs the dividend and treasury gates of every block, so it is the dry run too.
    ReplayRefusal refusal;
    // The bounded rebuild below writes these blocks itself, under the verdicts the replay gave.
    std::vector<storage::AdmittedBlock> admitted;
    if (!replay_onto(*winner, above, refusal, admitted)) {
      log_replay_refusal(refusal, plan.new_height);
      return refuse_tip(runtime, tip);
    }
    for (const core::Block& block : above) {
      if (const DroppedSet* dropped = winner->block_tree->dropped_of(block.header.hash())) {
        runtime.block_tree->record_dropped(block.header.hash(), *dropped);
      }
    }
    if (!above.empty()) {
      keep_abandoned_bodies(runtime, plan);
      storage::RebuildOutcome outcome = storage::rebuild_above_snapshot_anchor(
          *runtime.chain_state, *runtime.snapshot_anchor_height, *runtime.anchor_utxos,
          *runtime.anchor_contracts, above, &admitted);
      if (!outcome.persisted) {
        log->error("Snapshot bounded reorg replay failed: {}", outcome.persisted.error());
        return false;
      }
    }
    // What the store does not keep and the bounded replay cannot rebuild without the anchor's
    // copy: the scratch state has it from the anchor and the winning blocks.
    storage::ChainState& state = *runtime.chain_state;
    const storage::ChainState& replayed = *winner->chain_state;
    state.block_heights = replayed.block_heights;
    state.gas_burn_records = replayed.gas_burn_records;
    state.reward_unlock_deductions = replayed.reward_unlock_deductions;
    state.outstanding_forfeits = replayed.outstanding_forfeits;
    runtime.height = plan.new_height;
    runtime.tip_hash = tip;
    runtime.consensus = std::move(winner->consensus);
    runtime.governance = std::move(winner->governance);
    runtime.rewards = std::move(winner->rewards);
    runtime.stake_ledger = std::move(winner->stake_ledger);
    runtime.ledger_checkpoints = std::move(winner->ledger_checkpoints);
    governance::save_governance_ledger(runtime.governance,
                                       runtime.store ? &*runtime.store : nullptr);
    publish_committed_tip(runtime);
    publish_rpc_views(runtime);
    publish_governance_views(runtime);
    for (const core::Block& block : plan.applied) {
      remove_included_transactions(runtime, block.transactions);
    }
    return true;
  }

  if (plan.above_anchor) {
    // The dry run needs what the chain state drops from each block, learnt from a replay that
    // writes nothing.
    if (runtime.chain_state && runtime.anchor_contracts && !above.empty()) {
      storage::ChainState trial = runtime.chain_state->clone();
      trial.storage.reset();
      storage::RebuildOutcome outcome = storage::rebuild_above_snapshot_anchor(
          trial, *runtime.snapshot_anchor_height, *runtime.anchor_utxos, *runtime.anchor_contracts,
          above);
      record_dropped(runtime, above, outcome.dropped);
    }
    if (!dividends_replay(runtime, tip, plan.new_height)) return refuse_tip(runtime, tip);
    if (runtime.chain_state) {
      if (!runtime.anchor_utxos || !runtime.anchor_contracts) {
        log->error("Snapshot bounded reorg replay failed: {}", "anchor baselines missing");
        return false;
      }
      if (!above.empty()) {
        keep_abandoned_bodies(runtime, plan);
        storage::RebuildOutcome outcome = storage::rebuild_above_snapshot_anchor(
            *runtime.chain_state, *runtime.snapshot_anchor_height, *runtime.anchor_utxos,
            *runtime.anchor_contracts, above);
        if (!outcome.persisted) {
          log->error("Snapshot bounded reorg replay failed: {}", outcome.persisted.error());
          return false;
        }
        record_dropped(runtime, above, outcome.dropped);
      }
    }
  } else if (plan.coinbase_only) {
    if (runtime.chain_state) {
      std::vector<core::Block> old_chain = with_genesis(
          runtime,
          collect_path_blocks(*runtime.block_tree, plan.old_path, stored_body_reader(runtime)));
      if (!revert_and_store(runtime, plan, old_chain)) return false;
    }
  } else {
    log->warn("Snapshot reorg reaches below anchor (height {}); refusing to walk below snapshot. "
              "State stays at height {} tip 0x{}; a fresh snapshot re-sync is required.",
              runtime.snapshot_anchor_height.value_or(0), runtime.height,
              core::to_hex(runtime.tip_hash.bytes));
    return false;
  }

  runtime.height = plan.new_height;
  runtime.tip_hash = tip;
  settle_committed_tip(runtime, tip, plan.new_height);
  for (const core::Block& block : plan.applied) {
    remove_included_transactions(runtime, block.transactions);
  }
  return true;
}

}  // namespace

bool reorg_to_tip(NodeRuntime& runtime, const core::Hash& tip) {
  const auto log = runtime_log();
  if (!runtime.block_tree) return false;
  const ReorgPlan plan = plan_reorg(runtime, tip);

  if (runtime.snapshot_node) {
    if (!reorg_snapshot_node(runtime, tip, plan)) return false;
  } else {
    if (!winning_leaders_elected(runtime, plan)) {
      log->warn("Refusing reorg onto #{}: a block on the winning branch failed leader-election "
                "verification",
                plan.new_height);
      return refuse_tip(runtime, tip);
    }
    // The winning branch is replayed from the fork where the ledgers there are known exactly,
    // otherwise the whole winning chain from genesis, which then needs every block of it.
    std::optional<NodeRuntime> winner = scratch_at_fork(runtime, plan);
    std::vector<core::Block> chain;
    if (!winner) {
      chain = collect_path_blocks(*runtime.block_tree, plan.new_path, stored_body_reader(runtime));
      if (chain.size() != plan.new_height) {
        const std::uint64_t have = chain.size();
        log->warn("Refusing reorg to #{}: local block tree missing {} block(s) (have {} of {}); "
                  "need re-sync",
                  plan.new_height, plan.new_height > have ? plan.new_height - have : 0, have,
                  plan.new_height);
        return false;
      }
    }
    if (!winner) winner.emplace(scratch_at_genesis(runtime));
    ReplayRefusal refusal;
    const bool from_fork = winner->tip_hash != core::Block::genesis().header.hash();
    const std::vector<core::Block>& replayed = from_fork ? plan.applied : chain;
    log->debug("Reorg replays {} block(s) from height {}", replayed.size(), winner->height);
    std::vector<storage::AdmittedBlock> admitted;
    std::optional<DueStakeCheckpoint> stake_due;
    if (!replay_onto(*winner, replayed, refusal, admitted, &stake_due)) {
      log_replay_refusal(refusal, plan.new_height);
      return refuse_tip(runtime, tip);
    }
    for (const core::Block& block : plan.applied) {
      if (const DroppedSet* dropped = winner->block_tree->dropped_of(block.header.hash())) {
        runtime.block_tree->record_dropped(block.header.hash(), *dropped);
      }
    }

    // Commit: the state the replay reached, with the winning blocks, their admission verdicts
    // (judged under the forfeits in force at each of them) and the ledgers, in one write.
    if (runtime.chain_state) {
      keep_abandoned_bodies(runtime, plan);
      storage::ChainState next = std::move(*winner->chain_state);
      next.storage = runtime.chain_state->storage;
      next.activity_contract = runtime.chain_state->activity_contract;
      const core::Block* root = from_fork ? nullptr : runtime.block_tree->get(runtime.block_tree->root_hash());
      const core::Block genesis = root != nullptr ? *root : core::Block::genesis();
      if (!from_fork) admitted.insert(admitted.begin(), storage::AdmittedBlock{&genesis, {}, {}, {}});
      storage::WriteBatch ledgers;
      if (next.storage) {
        if (auto added = add_reorg_ledger_writes(*winner, stake_due, *next.storage, ledgers);
            !added) {
          log->error("Reorg commit failed: {}", added.error());
          return false;
        }
      }
      if (auto written = storage::store_rebuilt_state(next, admitted, std::move(ledgers)); !written) {
        log->error("Reorg commit failed: {}; staying at height {}", written.error(), runtime.height);
        if (written.error().kind() == core::ErrorKind::StorageError) {
          runtime.note_store_failure("Reorg", written.error());
        }
        return false;
      }
      // A replay from the fork ran on a copy of this state: the views follow what it changed
      // rather than walking every output of what would otherwise look like another state.
      if (from_fork) next.output_changes.continue_from(runtime.chain_state->output_changes);
      runtime.chain_state = std::move(next);
    }

    // The ledgers of the node that saw only the winning chain.
    runtime.height = plan.new_height;
    runtime.tip_hash = tip;
    runtime.consensus = std::move(winner->consensus);
    runtime.governance = std::move(winner->governance);
    runtime.rewards.locked_rewards = std::move(winner->rewards.locked_rewards);
    runtime.rewards.unlocked_rewards = std::move(winner->rewards.unlocked_rewards);
    runtime.rewards.burned_total = winner->rewards.burned_total;
    runtime.stake_ledger = std::move(winner->stake_ledger);
    for (LedgerCheckpoint& checkpoint : winner->ledger_checkpoints) {
      runtime.ledger_checkpoints.push_back(std::move(checkpoint));
    }
    while (runtime.ledger_checkpoints.size() > kLedgerCheckpoints) {
      runtime.ledger_checkpoints.pop_front();
    }
    publish_committed_tip(runtime);
    publish_rpc_views(runtime);
    publish_governance_views(runtime);
    if (plan.coinbase_only || from_fork) {
      for (const core::Block& block : plan.applied) {
        remove_included_transactions(runtime, block.transactions);
      }
    } else {
      for (const core::Block& block : chain) remove_included_transactions(runtime, block.transactions);
    }
  }

  settle_mempool_after_reorg(runtime, plan.reverted);
  log->info("Fork-choice reorg: reverted {} / applied {} block(s) -> height {} tip 0x{}",
            plan.reverted.size(), plan.applied.size(), plan.new_height,
            core::to_hex(tip.bytes));
  return true;
}

}  // namespace orvane::node
