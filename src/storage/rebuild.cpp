#include "storage/rebuild.h"

#include <optional>
#include <set>
#include <utility>

#include "storage/block_reads.h"
#include "storage/detail/admission_record.h"
#include "storage/detail/block_apply.h"
#include "storage/detail/chain_reset.h"
#include "storage/log.h"
#include "storage/persistence.h"

namespace orvane::storage {

namespace {

// Replays the blocks in order, adding each one's put and admission record to `batch` as block
// commit writes them, and gives what each replay dropped. A block is applied even when it cannot be stored: without the
// tree the puts are left out and the state is rebuilt all the same.
std::vector<DroppedSet> store_and_replay(ChainState& state, const std::vector<core::Block>& blocks,
                                         WriteBatch& batch,
                                         const std::vector<AdmittedBlock>* verdicts = nullptr,
                                         std::vector<ContractRuns>* runs = nullptr) {
  std::optional<TreeHandle> tree;
  if (state.storage) {
    if (auto found = state.storage->lookup_tree(kBlocksTree)) tree = std::move(*found);
  }
  std::vector<DroppedSet> dropped;
  dropped.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const core::Block& block = blocks[i];
    if (tree) batch.put(*tree, height_key(block.header.height), block.to_bytes());
    std::optional<detail::AdmissionRecord> given;
    if (verdicts != nullptr && i < verdicts->size()) {
      const AdmittedBlock& admitted = (*verdicts)[i];
      given = detail::AdmissionRecord{block.header.hash(), admitted.forfeit_refused,
                                      admitted.proof_failed, admitted.voucher_refused};
    }
    detail::ReplayedBlock replayed =
        detail::replay_stored_block(state, block, given ? &*given : nullptr);
    if (tree) {
      detail::add_admission_record(state, batch, block, replayed.forfeit_refused,
                                   replayed.proof_failed, replayed.voucher_refused);
    }
    dropped.push_back(std::move(replayed.dropped));
    if (runs != nullptr) runs->push_back(std::move(replayed.contract_runs));
  }
  return dropped;
}

// Adds to `batch` the removal of every stored block above `height`: those the store holds now
// and those the batch itself puts there. Removals come after the puts, so they win; a failed
// scan leaves the stored ones, as a failed removal would.
void add_removals_above(const ChainState& state, std::uint64_t height,
                        const std::vector<core::Block>& listed, WriteBatch& batch) {
  if (!state.storage) return;
  auto tree = state.storage->lookup_tree(kBlocksTree);
  if (!tree) return;
  std::set<std::uint64_t> above;
  if (auto keys = state.storage->scan_keys(kBlocksTree)) {
    for (const core::Bytes& key : *keys) {
      if (auto stored = height_of_key(key); stored && *stored > height) above.insert(*stored);
    }
  }
  for (const core::Block& block : listed) {
    if (block.header.height > height) above.insert(block.header.height);
  }
  for (std::uint64_t h : above) {
    batch.remove(*tree, height_key(h));
    detail::add_admission_record_removal(state, batch, h);
  }
}

template <class T>
T restored(const std::optional<T>& copy) {
  return copy ? *copy : T{};
}

void restore_anchor_baseline(ChainState& state) {
  const AnchorBaseline& baseline = state.anchor_baseline;
  state.pending_step_unlocks = restored(baseline.pending_step_unlocks);
  state.activity_ledger = restored(baseline.activity_ledger);
  state.activity_action_counts = restored(baseline.activity_action_counts);
  state.activity_report_credited = restored(baseline.activity_report_credited);
  state.step_device_day = restored(baseline.step_device_day);
  state.applied_step_keys = restored(baseline.applied_step_keys);
  state.invite_devices = restored(baseline.invite_devices);
  state.applied_invite_devices = restored(baseline.applied_invite_devices);
  state.seen_txs = restored(baseline.seen_txs);
}

}  // namespace

RebuildOutcome rebuild_canonical_chain(ChainState& state, const std::vector<core::Block>& blocks) {
  // A rebuild replaces nearly every part, so a whole copy costs little beside the replay.
  ChainState before = state.clone();
  detail::reset_chain_part(state);
  state.seen_txs.clear();
  state.pending_step_unlocks.clear();
  state.activity_action_counts.clear();
  state.activity_report_credited.clear();
  state.step_device_day.clear();
  state.applied_step_keys.clear();
  // The invites are rebuilt by the replay like every other activity map; kept, they would refuse
  // every replayed Invite as a device already taken.
  state.invite_devices.clear();
  state.applied_invite_devices.clear();
  state.contract_logs.clear();
  state.reward_unlock_deductions.clear();
  state.activity_ledger = core::ActivityLedger();
  state.anchor_baseline = AnchorBaseline{};
  state.height = 0;
  state.state_root = core::Hash{};

  WriteBatch batch;
  RebuildOutcome outcome;
  outcome.dropped = store_and_replay(state, blocks, batch);
  // A branch shorter than the one it replaces would otherwise leave the loser's upper blocks
  // stored, and the next start-up, which replays up to the highest stored block, would build
  // on them: the store must hold the one chain the state describes.
  add_removals_above(state, state.height, blocks, batch);
  outcome.persisted = persist_chain_state(state, std::move(batch));
  if (!outcome.persisted) {
    state = std::move(before);
    return outcome;
  }
  state_log()->info("Chain state rebuilt to canonical chain: height {} ({} block(s))", state.height,
                    blocks.size());
  return outcome;
}

Result<void> store_rebuilt_state(ChainState& state, const std::vector<AdmittedBlock>& blocks,
                                 WriteBatch with) {
  if (!state.storage) return {};
  auto tree = state.storage->lookup_tree(kBlocksTree);
  if (!tree) return core::fail(tree.error());
  for (const AdmittedBlock& admitted : blocks) {
    const core::Block& block = *admitted.block;
    with.put(*tree, height_key(block.header.height), block.to_bytes());
    detail::add_admission_record(state, with, block, admitted.forfeit_refused,
                                 admitted.proof_failed, admitted.voucher_refused);
  }
  // The listed blocks all stand at or below the state's tip, so only stored ones can lie above.
  add_removals_above(state, state.height, {}, with);
  // The store's maps and contract rows are those of another state: every one is written anew.
  const bool entries_stored = state.activity_entries_stored;
  const bool contracts_dirty = state.contracts_dirty;
  state.activity_entries_stored = false;
  state.contracts_dirty = true;
  auto persisted = persist_chain_state(state, std::move(with));
  if (!persisted) {
    state.activity_entries_stored = entries_stored;
    state.contracts_dirty = contracts_dirty;
  }
  return persisted;
}

void reset_to_snapshot_anchor(ChainState& state, std::uint64_t anchor_height,
                              const std::vector<core::UtxoEntry>& anchor_outputs,
                              const core::ContractStateBlob& anchor_contracts) {
  state.replace_utxos(anchor_outputs);
  // The anchor's logs come back with its contracts: no block below the anchor is held to replay
  // them from, so a switch that dropped them would answer and export the chain without them.
  state.install_contract_state_blob(anchor_contracts.clone());
  state.gas_burn_records.clear();
  state.height = anchor_height;
  state.zelvance_accumulator.reset();
  state.block_heights.clear();
  state.block_priors.clear();
  restore_anchor_baseline(state);
  state.reward_unlock_deductions.clear();
  // A replayed block without work proofs keeps the root it finds, which must be the anchor's.
  state.state_root = state.anchor_baseline.state_root.value_or(core::Hash{});
}

RebuildOutcome rebuild_above_snapshot_anchor(ChainState& state, std::uint64_t anchor_height,
                                             const std::vector<core::UtxoEntry>& anchor_outputs,
                                             const core::ContractStateBlob& anchor_contracts,
                                             const std::vector<core::Block>& blocks,
                                             const std::vector<AdmittedBlock>* verdicts,
                                             WriteBatch with, const ReplayedBlockWrites& beside) {
  ChainState before = state.clone();
  reset_to_snapshot_anchor(state, anchor_height, anchor_outputs, anchor_contracts);

  WriteBatch batch = std::move(with);
  RebuildOutcome outcome;
  std::vector<ContractRuns> runs;
  outcome.dropped = store_and_replay(state, blocks, batch, verdicts, &runs);
  for (std::size_t i = 0; beside && i < blocks.size() && i < runs.size(); ++i) {
    if (auto added = beside(blocks[i], runs[i], batch); !added) {
      outcome.persisted = core::fail(added.error());
      state = std::move(before);
      return outcome;
    }
  }
  // The abandoned branch's blocks above the new tip go in the same write as the rebuilt state:
  // a restart must not replay them over it.
  add_removals_above(state, state.height, blocks, batch);
  outcome.persisted = persist_chain_state(state, std::move(batch));
  if (!outcome.persisted) {
    state = std::move(before);
    return outcome;
  }
  state_log()->info("Snapshot state rebuilt above anchor {} to height {} ({} block(s))",
                    anchor_height, state.height, blocks.size());
  return outcome;
}

}  // namespace orvane::storage
