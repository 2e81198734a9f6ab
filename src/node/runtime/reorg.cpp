#include "node/runtime/reorg.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/codec/hex.h"
#include "governance/ledger_store.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_checkpoint.h"
#include "node/runtime/block_step.h"
#include "node/runtime/chain_observer.h"
#include "node/runtime/detail/chain_extension.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/ledger_checkpoints.h"
#include "node/runtime/mempool.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_transfer.h"
#include "node/runtime/stake_upkeep.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "storage/chain_switch.h"
#include "storage/contract_runs.h"
#include "storage/rebuild.h"
#include "storage/reorg_undo.h"

namespace orvane::node {

namespace {

using Extension = detail::Extension;

// The working values of one reorganisation.
struct ReorgPlan {
  std::optional<core::Hash> fork;  // the nearest common ancestor of the two tips in the tree
  std::uint64_t fork_height = 0;
  std::vector<core::Block> reverted;  // the abandoned branch, newest first
  std::vector<core::Block> applied;   // the winning branch, oldest first
  std::uint64_t new_height = 0;
  bool coinbase_only = true;
  bool above_anchor = false;
};

bool runs_contract(const core::Transaction& tx) {
  using Kind = core::TransactionType;
  return tx.tx_type.is<Kind::ContractDeployment>() || tx.tx_type.is<Kind::ContractExecution>() ||
         tx.tx_type.is<Kind::ContractUpgrade>();
}

bool block_runs_contract(const core::Block& block) {
  return std::any_of(block.transactions.begin(), block.transactions.end(), runs_contract);
}

// The two branches from where the tips meet, walked down from both tips only that far. Tips that
// do not meet in the tree (the applied tip is not in it, or an ancestry breaks off) leave no fork:
// the whole paths from the root are the branches then.
ReorgPlan plan_reorg(const NodeRuntime& runtime, const core::Hash& tip) {
  const BlockTree& tree = *runtime.block_tree;
  ReorgPlan plan;
  const BodyReader reader = stored_body_reader(runtime);
  if (auto branches = tree.branches_between(runtime.tip_hash, tip)) {
    plan.fork = branches->fork;
    plan.fork_height = branches->fork_height;
    plan.reverted = collect_blocks_by_hash(tree, branches->down_from, reader);
    plan.applied = collect_blocks_by_hash(tree, branches->up_to, reader);
  } else {
    plan.reverted = collect_reverted_blocks(tree, tree.path_between(runtime.tip_hash), reader);
    plan.applied = collect_blocks_by_hash(tree, tree.path_between(tip), reader);
  }
  if (const core::BlockHeader* header = tree.header_of(tip)) plan.new_height = header->height;
  for (const core::Block& block : plan.reverted) {
    for (const core::Transaction& tx : block.transactions) {
      if (!tx.is_coinbase()) plan.coinbase_only = false;
    }
  }
  if (runtime.snapshot_node && runtime.snapshot_anchor_height && runtime.anchor_utxos &&
      plan.fork) {
    plan.above_anchor = plan.fork_height >= *runtime.snapshot_anchor_height;
  }
  return plan;
}

// Removes the winning tip from the tree, so fork choice does not pick it again at once.
ReorgOutcome refuse_tip(NodeRuntime& runtime, const core::Hash& tip) {
  runtime.block_tree->remove_block(tip);
  return ReorgOutcome::kRefused;
}

// Removes a winning block that was refused, and all built on it, from the tree: a body found bad
// does not stand for its hash, so a good copy of the block (from its proposer, say) is taken
// when it comes and its branch can win. Only a block above the fork is the branch's own; a
// refusal lower down (the chain both share) takes the tip alone.
ReorgOutcome refuse_block(NodeRuntime& runtime, const ReorgPlan& plan, const core::Hash& tip,
                          const core::Hash& refused, std::uint64_t refused_height) {
  if (!plan.fork || refused_height <= plan.fork_height || !runtime.block_tree->contains(refused)) {
    return refuse_tip(runtime, tip);
  }
  runtime.block_tree->remove_branch(refused);
  return ReorgOutcome::kRefused;
}

// The quick leader check of the winning branch's first block, before any replay: a branch whose
// first proposer was not elected at the fork is refused without replaying anything. It is made
// only against the engine exactly as it stood after the fork block (the checkpoint taken there):
// the live engine holds what the abandoned branch registered and pruned, and judging the branch
// by it would refuse chains a node that followed them from genesis accepts. Without that
// checkpoint, and for every later block, the replay's own full check decides.
bool winning_leaders_elected(const NodeRuntime& runtime, const ReorgPlan& plan) {
  if (!plan.fork || plan.applied.empty()) return true;
  const LedgerCheckpoint* checkpoint = ledger_checkpoint_of(runtime, *plan.fork);
  if (checkpoint == nullptr) return true;
  const core::BlockHeader& header = plan.applied.front().header;
  return checkpoint->ledgers.consensus.verify_header_leader_relaxed(
      header, header.proposer, header.vrf_proof, header.height, header.timestamp);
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
  core::Hash block;  // the refused block's hash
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
    // Genesis mints nothing and the scratch state has no store to write to: nothing can refuse.
    (void)scratch.chain_state->apply_block(genesis);
  }
  scratch.block_tree.emplace(genesis);
  scratch.tip_hash = genesis.header.hash();
  return scratch;
}

// Whether the chain state's undo of `block` gives back exactly the state below it: a block of
// coinbases only that replaced no state leaf always; any other needs what applying it dropped
// (undoing a dropped transaction would take back an earlier block's effects) and the priors its
// application kept (its activity entries, action counts, step unlocks and state leaf as they
// were), without which the undo reverses them by rule alone. A block with a contract transaction
// needs its contract priors too: no rule takes back what a run did, and priors recorded before
// they were kept lack them.
bool undo_exact_for(const storage::ChainState& state, const core::Block& block,
                    const DroppedSet* dropped) {
  const bool coinbases_only =
      std::all_of(block.transactions.begin(), block.transactions.end(),
                  [](const core::Transaction& tx) { return tx.is_coinbase(); });
  if (coinbases_only && block.zelvance_proofs.empty()) return true;
  if (dropped == nullptr) return false;
  const auto priors = state.block_priors.find(block.header.height);
  if (priors == state.block_priors.end()) return false;
  return !block_runs_contract(block) || priors->second.contract.has_value();
}

// The stake ledger right after the latest winning block on a multiple of 1,000: the stake
// checkpoint a node that followed the winning chain holds in its store.
struct DueStakeCheckpoint {
  governance::StakeLedger ledger;
  core::BlockHeader header;
};

// What a replay of blocks on a runtime of its own gives besides its ledgers: each block's
// admission verdicts, the stake checkpoint that fell due, and the ledger checkpoints a runtime at
// the replay's last block keeps.
struct Replayed {
  std::vector<storage::AdmittedBlock> admitted;
  // What became of each replayed block's contract transactions, in replay order.
  std::vector<std::pair<const core::Block*, storage::ContractRuns>> contract_runs;
  std::optional<DueStakeCheckpoint> stake_due;
  std::vector<LedgerCheckpoint> checkpoints;
  ReplayRefusal refusal;
};

// Runs `blocks` through the chain extension on the scratch runtime, every gate included; the
// scratch then holds the ledgers the live runtime takes on when it commits. False at the first
// block refused.
bool replay_onto(NodeRuntime& scratch, const std::vector<core::Block>& blocks, Replayed& replayed) {
  const std::uint64_t last = blocks.empty() ? scratch.height : blocks.back().header.height;
  for (const core::Block& block : blocks) {
    scratch.block_tree->insert_block(block);
    storage::BlockCommitOutcome outcome;
    const Extension result = detail::extend_tip(scratch, block, no_views(), &outcome);
    replayed.admitted.push_back(storage::AdmittedBlock{&block, std::move(outcome.forfeit_refused),
                                                       std::move(outcome.proof_failed),
                                                       std::move(outcome.voucher_refused)});
    if (!outcome.contract_runs.empty()) {
      replayed.contract_runs.emplace_back(&block, std::move(outcome.contract_runs));
    }
    if (result != Extension::applied) {
      replayed.refusal = ReplayRefusal{result, block.header.height, block.header.hash()};
      return false;
    }
    if (keeps_ledger_checkpoint(scratch, block.header.height, last)) {
      replayed.checkpoints.push_back(checkpoint_of_tip(scratch));
    }
    if (block.header.height % governance::kStakeCheckpointInterval == 0 &&
        scratch.stake_ledger.tip == scratch.tip_hash && !scratch.stake_ledger.dirty) {
      replayed.stake_due.emplace(DueStakeCheckpoint{scratch.stake_ledger, block.header});
    }
  }
  return true;
}

// The runtime takes the checkpoints of a replay that started after the block at `start`.
void take_checkpoints(NodeRuntime& runtime, std::uint64_t start,
                      std::vector<LedgerCheckpoint> checkpoints) {
  drop_ledger_checkpoints_above(runtime, start);
  for (LedgerCheckpoint& checkpoint : checkpoints) {
    keep_ledger_checkpoint(runtime, std::move(checkpoint));
  }
}

void log_replay_refusal(const ReplayRefusal& refusal, std::uint64_t new_height) {
  const auto log = runtime_log();
  switch (refusal.why) {
    case Extension::leader_refused:
      log->warn(
          "Refusing reorg onto #{}: a block on the winning branch failed leader-election "
          "verification",
          new_height);
      return;
    case Extension::dividend_refused:
      log->warn(
          "Refusing reorg onto #{}: a block on the winning branch carries an invalid "
          "dividend distribution ([B-2])",
          new_height);
      return;
    case Extension::treasury_refused:
      log->warn(
          "Refusing reorg onto #{}: block #{} on the winning branch carries an invalid "
          "treasury withdrawal",
          new_height, refusal.height);
      return;
    case Extension::consensus_refused:
    case Extension::state_refused:
    case Extension::applied:
      log->warn(
          "Refusing reorg onto #{}: block #{} on the winning branch was refused by "
          "consensus or the chain state",
          new_height, refusal.height);
      return;
  }
}

void publish_committed_tip(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  publish_tip(runtime);
  refresh_activity_stats(runtime);
  refresh_balance_indexes(runtime);
}

// After the new tip is committed: the views of the tip, the stake ledger brought there, and the
// views that follow the ledgers.
void settle_committed_tip(NodeRuntime& runtime, const core::Hash& tip, std::uint64_t new_height) {
  publish_committed_tip(runtime);
  if (!rebuild_stake_ledger(runtime, tip, false)) {
    runtime_log()->warn(
        "Stake ledger rebuild after reorg to height {} failed; ledger stays at "
        "height {} until the next audit",
        new_height, runtime.stake_ledger.height);
  }
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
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

// The records of the contract runs of the replayed blocks above `fork_height`: the winning blocks
// the store is to hold are kept with them, as on a node that followed that chain.
core::Result<void> add_winning_contract_runs(const Replayed& replayed, std::uint64_t fork_height,
                                             const storage::Storage& store,
                                             storage::WriteBatch& batch) {
  for (const auto& [block, runs] : replayed.contract_runs) {
    if (block->header.height <= fork_height) continue;
    if (auto added = add_contract_runs_record(block->header, runs, store, batch); !added) {
      return added;
    }
  }
  return {};
}

// A snapshot node's rebuild above its anchor keeps, beside each block it stores, the record of
// what became of the block's contract runs on its replay, as the block's own commit keeps it.
storage::ReplayedBlockWrites contract_runs_beside(const storage::ChainState& state) {
  if (!state.storage) return {};
  return [store = &*state.storage](const core::Block& block, const storage::ContractRuns& runs,
                                   storage::WriteBatch& batch) {
    return add_contract_runs_record(block.header, runs, *store, batch);
  };
}

// The stored ledgers of the replay's runtime, for the reorganisation's one write: the stake
// checkpoint too when the winning branch passed a multiple of 1,000, or the store would keep the
// abandoned branch's (or an older one) where the winning chain's belongs; and the winning blocks'
// contract runs.
core::Result<void> add_reorg_ledger_writes(const NodeRuntime& winner, const Replayed& replayed,
                                           std::uint64_t fork_height, const storage::Storage& store,
                                           storage::WriteBatch& batch) {
  if (auto added = governance::add_governance_ledger(winner.governance, store, batch); !added) {
    return added;
  }
  if (auto added = add_winning_contract_runs(replayed, fork_height, store, batch); !added) {
    return added;
  }
  const std::optional<DueStakeCheckpoint>& stake_due = replayed.stake_due;
  if (stake_due) {
    if (auto added = governance::add_stake_checkpoint(stake_due->ledger, stake_due->header,
                                                      winner.stake_anchor.height, store, batch);
        !added) {
      return core::fail(added.error());
    }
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
    // The per-block step's other ledgers are rebuilt after the switch; the record of the block's
    // contract runs goes with the block itself, as the step writes it.
    const storage::ChainState::BesideWrites runs =
        [&block](const storage::ChainState& after, const storage::BlockCommitOutcome& outcome,
                 storage::WriteBatch& batch) -> core::Result<void> {
      if (!after.storage) return {};
      return add_contract_runs_record(block.header, outcome.contract_runs, *after.storage, batch);
    };
    auto stored = state.apply_block(block, runs);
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

// The switch on a snapshot node where it cannot start near the fork: its history below the anchor
// is not held, so the chain state and every ledger come from the anchor kept whole and the blocks
// above it. Without that anchor the switch is refused, bar the undo of an abandoned branch of
// coinbases only on a node without the anchor's outputs.
ReorgOutcome reorg_snapshot_node(NodeRuntime& runtime, const core::Hash& tip,
                                 const ReorgPlan& plan) {
  const auto log = runtime_log();
  std::optional<NodeRuntime> winner;
  std::vector<core::Block> above;
  if (plan.above_anchor) winner = snapshot_scratch(runtime);
  if (winner) {
    const BodyReader reader = stored_body_reader(runtime);
    const std::vector<core::Hash> new_path = runtime.block_tree->path_between(tip);
    for (core::Block& block : collect_path_blocks(*runtime.block_tree, new_path, reader)) {
      if (block.header.height > *runtime.snapshot_anchor_height) above.push_back(std::move(block));
    }
  }
  if (winner) {
    // The replay runs the dividend and treasury gates of every block, so it is the dry run too.
    // The bounded rebuild below writes these blocks itself, under the verdicts the replay gave.
    Replayed replayed;
    if (!replay_onto(*winner, above, replayed)) {
      log_replay_refusal(replayed.refusal, plan.new_height);
      return refuse_block(runtime, plan, tip, replayed.refusal.block, replayed.refusal.height);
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
          *runtime.anchor_contracts, above, &replayed.admitted, storage::WriteBatch(),
          contract_runs_beside(*runtime.chain_state));
      if (!outcome.persisted) {
        log->error("Snapshot bounded reorg replay failed: {}", outcome.persisted.error());
        return ReorgOutcome::kNotStored;
      }
    }
    // What the store does not keep and the bounded replay cannot rebuild without the anchor's
    // copy: the scratch state has it from the anchor and the winning blocks.
    storage::ChainState& state = *runtime.chain_state;
    const storage::ChainState& replayed_state = *winner->chain_state;
    state.block_heights = replayed_state.block_heights;
    state.gas_burn_records = replayed_state.gas_burn_records;
    state.reward_unlock_deductions = replayed_state.reward_unlock_deductions;
    state.outstanding_forfeits = replayed_state.outstanding_forfeits;
    runtime.height = plan.new_height;
    runtime.tip_hash = tip;
    runtime.adopt(std::move(winner->ledgers()));
    take_checkpoints(runtime, 0, std::move(replayed.checkpoints));
    if (auto saved = governance::save_governance_ledger(runtime.governance,
                                                        runtime.store ? &*runtime.store : nullptr);
        !saved) {
      runtime.note_store_failure("Reorg", saved.error());
    }
    publish_committed_tip(runtime);
    set_consensus_inputs(runtime);
    publish_staking_views(runtime);
    publish_governance_views(runtime);
    for (const core::Block& block : plan.applied) {
      remove_included_transactions(runtime, block.transactions);
    }
    return ReorgOutcome::kSwitched;
  }

  if (plan.above_anchor) {
    // Without the anchor kept whole (a column written before it was) nothing holds the ledgers at
    // the fork: the engine's offences, bans and scores and the governance ledger and credits at
    // the anchor are in no key, and the live ones are the abandoned branch's. A switch from them
    // would leave a state no node that followed the winning chain holds.
    log->warn(
        "Snapshot reorg needs the ledgers at the anchor (height {}), which the snapshot column "
        "does not keep; refusing the switch to #{}. State stays at height {} tip 0x{}; a fresh "
        "snapshot re-sync is required.",
        runtime.snapshot_anchor_height.value_or(0), plan.new_height, runtime.height,
        core::to_hex(runtime.tip_hash.bytes));
    return ReorgOutcome::kBelowAnchor;
  }
  if (plan.coinbase_only) {
    if (runtime.chain_state) {
      std::vector<core::Block> old_chain = with_genesis(
          runtime, collect_path_blocks(*runtime.block_tree,
                                       runtime.block_tree->path_between(runtime.tip_hash),
                                       stored_body_reader(runtime)));
      if (!revert_and_store(runtime, plan, old_chain)) return ReorgOutcome::kNotStored;
    }
  } else {
    log->warn(
        "Snapshot reorg reaches below anchor (height {}); refusing to walk below snapshot. "
        "State stays at height {} tip 0x{}; a fresh snapshot re-sync is required.",
        runtime.snapshot_anchor_height.value_or(0), runtime.height,
        core::to_hex(runtime.tip_hash.bytes));
    return ReorgOutcome::kBelowAnchor;
  }

  runtime.height = plan.new_height;
  runtime.tip_hash = tip;
  settle_committed_tip(runtime, tip, plan.new_height);
  for (const core::Block& block : plan.applied) {
    remove_included_transactions(runtime, block.transactions);
  }
  return ReorgOutcome::kSwitched;
}

// The winning blocks carry what the chain state dropped from each when the replay applied them,
// for the stake ledger and a later undo of them.
void record_winning_dropped(NodeRuntime& runtime, const NodeRuntime& winner,
                            const std::vector<core::Block>& applied) {
  for (const core::Block& block : applied) {
    if (const DroppedSet* dropped = winner.block_tree->dropped_of(block.header.hash())) {
      runtime.block_tree->record_dropped(block.header.hash(), *dropped);
    }
  }
}

// The ledgers of the node that saw only the winning chain, from the runtime that replayed it from
// the block at `start`, with the views that show them.
void adopt_replayed_ledgers(NodeRuntime& runtime, NodeRuntime& winner, std::uint64_t start,
                            Replayed& replayed, const core::Hash& tip, std::uint64_t new_height) {
  runtime.height = new_height;
  runtime.tip_hash = tip;
  runtime.adopt(std::move(winner.ledgers()));
  take_checkpoints(runtime, start, std::move(replayed.checkpoints));
  publish_committed_tip(runtime);
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  publish_governance_views(runtime);
}

// What became of a switch tried in place.
enum class Switched : std::uint8_t {
  done,
  refused,      // a winning block failed a gate: its tip left the tree, all else as it was
  failed,       // the store refused the write: all as it was
  unavailable,  // it cannot start near the fork; nothing changed
};

// The blocks of the applied chain from the fork down to just above the checkpoint's block, newest
// first; none when the tree's headers do not lead from the one to the other.
std::optional<std::vector<core::Hash>> chain_above_checkpoint(const BlockTree& tree,
                                                              const ReorgPlan& plan,
                                                              const LedgerCheckpoint& start) {
  std::vector<core::Hash> hashes;
  core::Hash at = *plan.fork;
  for (std::uint64_t h = plan.fork_height; h > start.height; --h) {
    const core::BlockHeader* header = tree.header_of(at);
    if (header == nullptr || header->height != h) return std::nullopt;
    hashes.push_back(at);
    at = header->parent_hash;
  }
  if (at != start.block) return std::nullopt;
  return hashes;
}

// Lends the runtime's chain state to the replay's runtime for as long as it lives.
class LentChainState {
 public:
  LentChainState(NodeRuntime& owner, NodeRuntime& borrower) : owner_(owner), borrower_(borrower) {
    borrower_.chain_state = std::move(owner_.chain_state);
    owner_.chain_state.reset();
  }
  ~LentChainState() {
    owner_.chain_state = std::move(borrower_.chain_state);
    borrower_.chain_state.reset();
  }
  LentChainState(const LentChainState&) = delete;
  LentChainState& operator=(const LentChainState&) = delete;

 private:
  NodeRuntime& owner_;
  NodeRuntime& borrower_;
};

// The switch in place, from the ledger checkpoint at or below the fork: the live chain state's
// blocks down to that checkpoint undone under one journal, the blocks from there up to the new tip
// run through the chain extension on a runtime holding the checkpoint's ledgers and that same
// chain state, then one write of the winning blocks, what the switch changed in the state and the
// ledgers. It costs the blocks between the checkpoint and the two tips, whatever the chain's
// length. Unavailable, with nothing changed, where it would not be exact: no checkpoint near the
// fork, a stake ledger not standing clean there, a missing block, or a block whose undo is not
// exact (no priors kept, or a contract run without contract priors).
Switched switch_in_place(NodeRuntime& runtime, const core::Hash& tip, const ReorgPlan& plan) {
  const auto log = runtime_log();
  if (!plan.fork || !runtime.chain_state) return Switched::unavailable;
  const BlockTree& tree = *runtime.block_tree;
  const LedgerCheckpoint* start = ledger_checkpoint_at_or_below(runtime, plan.fork_height);
  if (start == nullptr) return Switched::unavailable;
  // A snapshot node holds no block below its anchor to start from.
  if (runtime.snapshot_anchor_height && start->height < *runtime.snapshot_anchor_height) {
    return Switched::unavailable;
  }
  // A stake ledger that stands at the checkpoint's block, clean, is folded by each block replayed,
  // as on a node that followed the winning chain, the blocks on a multiple of 1,000 included. Any
  // other would be rebuilt from blocks below it, which the replay's runtime lacks.
  const governance::StakeLedger& stake = start->ledgers.stake_ledger;
  if (stake.dirty || stake.tip != start->block || stake.height != start->height) {
    return Switched::unavailable;
  }
  const std::optional<std::vector<core::Hash>> below_fork =
      chain_above_checkpoint(tree, plan, *start);
  if (!below_fork) return Switched::unavailable;
  const BodyReader reader = stored_body_reader(runtime);
  std::optional<core::Block> start_block = tree.load(start->block, reader);
  const std::vector<core::Block> common = collect_blocks_by_hash(tree, *below_fork, reader);
  if (!start_block || common.size() != below_fork->size()) return Switched::unavailable;
  // Both branches whole, the abandoned one from the state's own tip.
  storage::ChainState& live = *runtime.chain_state;
  const std::uint64_t stored_tip = runtime.height;
  if (live.height != stored_tip || plan.reverted.size() != stored_tip - plan.fork_height ||
      plan.applied.size() + plan.fork_height != plan.new_height) {
    return Switched::unavailable;
  }

  // Every block undone, newest first: the abandoned branch, then the chain below the fork.
  std::vector<std::pair<const core::Block*, const DroppedSet*>> undone;
  for (const auto* blocks : {&plan.reverted, &common}) {
    for (const core::Block& block : *blocks) {
      const DroppedSet* dropped = tree.dropped_of(block.header.hash());
      if (!undo_exact_for(live, block, dropped)) return Switched::unavailable;
      undone.emplace_back(&block, dropped);
    }
  }
  std::vector<core::Block> replayed_blocks(common.rbegin(), common.rend());
  replayed_blocks.insert(replayed_blocks.end(), plan.applied.begin(), plan.applied.end());

  NodeRuntime winner = scratch_runtime(runtime);
  winner.adopt(start->ledgers.copy());
  winner.height = start->height;
  winner.tip_hash = start->block;
  winner.block_tree.emplace(std::move(*start_block));
  const std::uint64_t start_height = start->height;
  log->debug("Reorg replays {} block(s) from height {}", replayed_blocks.size(), start_height);

  Replayed replayed;
  {
    // The live chain state itself goes through the switch, on the replay's runtime; every way out
    // of this scope puts it back (as it was, unless the switch committed) and gives it back.
    const LentChainState lent(runtime, winner);
    storage::ChainSwitch change(*winner.chain_state);
    for (const auto& [block, dropped] : undone)
      change.undo(*block, dropped ? *dropped : DroppedSet{});
    if (winner.chain_state->height != start_height ||
        !replay_onto(winner, replayed_blocks, replayed)) {
      if (replayed.refusal.why != Extension::applied &&
          replayed.refusal.height > plan.fork_height) {
        log_replay_refusal(replayed.refusal, plan.new_height);
        refuse_block(runtime, plan, tip, replayed.refusal.block, replayed.refusal.height);
        return Switched::refused;
      }
      // The chain below the fork did not replay as it was applied: the slower way decides.
      log->warn("Reorg onto #{} cannot start at height {}; replaying the winning chain whole",
                plan.new_height, start_height);
      return Switched::unavailable;
    }
    storage::WriteBatch ledgers;
    if (const storage::Storage* store = change.store()) {
      if (auto added = add_reorg_ledger_writes(winner, replayed, plan.fork_height, *store, ledgers);
          !added) {
        log->error("Reorg commit failed: {}", added.error());
        return Switched::failed;
      }
    }
    // The blocks below the fork are stored already, exactly as the replay applied them again.
    std::vector<storage::AdmittedBlock> winning;
    for (storage::AdmittedBlock& admitted : replayed.admitted) {
      if (admitted.block->header.height > plan.fork_height) winning.push_back(std::move(admitted));
    }
    keep_abandoned_bodies(runtime, plan);
    if (auto written = change.commit(stored_tip, winning, std::move(ledgers)); !written) {
      log->error("Reorg commit failed: {}; staying at height {}", written.error(), runtime.height);
      if (written.error().kind() == core::ErrorKind::StorageError) {
        runtime.note_store_failure("Reorg", written.error());
      }
      return Switched::failed;
    }
  }
  record_winning_dropped(runtime, winner, plan.applied);
  adopt_replayed_ledgers(runtime, winner, start_height, replayed, tip, plan.new_height);
  for (const core::Block& block : plan.applied) {
    remove_included_transactions(runtime, block.transactions);
  }
  return Switched::done;
}

// Every block of the chain up to `tip` from height 1: the tree's path to it, and below the lowest
// block the tree holds, the stored chain (the tree is seeded only as deep as a reorganisation
// reaches, and every fork it takes lies above that). The stored blocks end at the first one
// missing or not the parent of the next, so a chain that is not whole comes out short.
std::vector<core::Block> whole_chain_to(const NodeRuntime& runtime, const core::Hash& tip) {
  const BlockTree& tree = *runtime.block_tree;
  const BodyReader reader = stored_body_reader(runtime);
  std::vector<core::Block> above = collect_path_blocks(tree, tree.path_between(tip), reader);
  const std::uint64_t lowest = above.empty() ? 1 : above.front().header.height;
  std::vector<core::Block> chain;
  chain.reserve(lowest - 1 + above.size());
  for (std::uint64_t h = 1; h < lowest; ++h) {
    std::optional<core::Block> stored = reader ? reader(h) : std::nullopt;
    if (!stored || stored->header.height != h ||
        (!chain.empty() && stored->header.parent_hash != chain.back().header.hash())) {
      break;
    }
    chain.push_back(std::move(*stored));
  }
  if (!chain.empty() && chain.back().header.height + 1 == lowest &&
      above.front().header.parent_hash != chain.back().header.hash()) {
    chain.pop_back();
  }
  chain.insert(chain.end(), std::make_move_iterator(above.begin()),
               std::make_move_iterator(above.end()));
  return chain;
}

// The switch from genesis, where it cannot start near the fork: the whole winning chain replayed
// on a runtime of its own, then the whole state written in one batch. It needs every block of the
// winning chain and costs the chain's length.
ReorgOutcome switch_from_genesis(NodeRuntime& runtime, const core::Hash& tip,
                                 const ReorgPlan& plan) {
  const auto log = runtime_log();
  const BlockTree& tree = *runtime.block_tree;
  const std::vector<core::Block> chain = whole_chain_to(runtime, tip);
  if (chain.size() != plan.new_height) {
    const std::uint64_t have = chain.size();
    log->warn(
        "Refusing reorg to #{}: local block tree missing {} block(s) (have {} of {}); "
        "need re-sync",
        plan.new_height, plan.new_height > have ? plan.new_height - have : 0, have,
        plan.new_height);
    return ReorgOutcome::kBlocksMissing;
  }
  NodeRuntime winner = scratch_at_genesis(runtime);
  log->debug("Reorg replays {} block(s) from height {}", chain.size(), winner.height);
  Replayed replayed;
  if (!replay_onto(winner, chain, replayed)) {
    log_replay_refusal(replayed.refusal, plan.new_height);
    return refuse_block(runtime, plan, tip, replayed.refusal.block, replayed.refusal.height);
  }
  record_winning_dropped(runtime, winner, plan.applied);

  // Commit: the state the replay reached, with the winning chain's blocks, their admission
  // verdicts (judged under the forfeits in force at each of them) and the ledgers, in one write.
  if (runtime.chain_state) {
    keep_abandoned_bodies(runtime, plan);
    storage::ChainState next = std::move(*winner.chain_state);
    next.storage = runtime.chain_state->storage;
    next.activity_contract = runtime.chain_state->activity_contract;
    const core::Block* root = tree.get(tree.root_hash());
    const core::Block genesis = root != nullptr ? *root : core::Block::genesis();
    replayed.admitted.insert(replayed.admitted.begin(),
                             storage::AdmittedBlock{&genesis, {}, {}, {}});
    storage::WriteBatch ledgers;
    if (next.storage) {
      if (auto added =
              add_reorg_ledger_writes(winner, replayed, plan.fork_height, *next.storage, ledgers);
          !added) {
        log->error("Reorg commit failed: {}", added.error());
        return ReorgOutcome::kNotStored;
      }
    }
    if (auto written = storage::store_rebuilt_state(next, replayed.admitted, std::move(ledgers));
        !written) {
      log->error("Reorg commit failed: {}; staying at height {}", written.error(), runtime.height);
      if (written.error().kind() == core::ErrorKind::StorageError) {
        runtime.note_store_failure("Reorg", written.error());
      }
      return ReorgOutcome::kNotStored;
    }
    runtime.chain_state = std::move(next);
  }
  adopt_replayed_ledgers(runtime, winner, 0, replayed, tip, plan.new_height);
  for (const core::Block& block : plan.coinbase_only ? plan.applied : chain) {
    remove_included_transactions(runtime, block.transactions);
  }
  return ReorgOutcome::kSwitched;
}

}  // namespace

ReorgOutcome reorg_to_tip(NodeRuntime& runtime, const core::Hash& tip) {
  const auto log = runtime_log();
  if (!runtime.block_tree) return ReorgOutcome::kBlocksMissing;
  const ReorgPlan plan = plan_reorg(runtime, tip);
  if (!runtime.snapshot_node && !winning_leaders_elected(runtime, plan)) {
    log->warn(
        "Refusing reorg onto #{}: a block on the winning branch failed leader-election "
        "verification",
        plan.new_height);
    const core::BlockHeader& first = plan.applied.front().header;
    return refuse_block(runtime, plan, tip, first.hash(), first.height);
  }
  // In place from near the fork where that is exact; otherwise the winning chain is replayed from
  // genesis, or on a snapshot node from its anchor.
  Switched switched = Switched::unavailable;
  if (!runtime.snapshot_node || plan.above_anchor) switched = switch_in_place(runtime, tip, plan);
  if (switched == Switched::refused) return ReorgOutcome::kRefused;
  if (switched == Switched::failed) return ReorgOutcome::kNotStored;
  if (switched == Switched::unavailable) {
    const ReorgOutcome outcome = runtime.snapshot_node ? reorg_snapshot_node(runtime, tip, plan)
                                                       : switch_from_genesis(runtime, tip, plan);
    if (outcome != ReorgOutcome::kSwitched) return outcome;
  }

  settle_mempool_after_reorg(runtime, plan.reverted);
  log->info("Fork-choice reorg: reverted {} / applied {} block(s) -> height {} tip 0x{}",
            plan.reverted.size(), plan.applied.size(), plan.new_height, core::to_hex(tip.bytes));
  return ReorgOutcome::kSwitched;
}

}  // namespace orvane::node
