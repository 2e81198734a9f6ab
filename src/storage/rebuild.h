// Putting the chain state back on a known footing: a rebuild of the canonical chain from
// genesis, a rebuild above a snapshot anchor, and the reset of a forced full re-sync. Each one
// reaches the store in a single atomic write, so a kill leaves the state before or after it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "core/records/contract.h"
#include "core/records/utxo.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::storage {

// What a rebuild did. Whatever acts on the replayed blocks' transactions afterwards (the
// consensus engine's replay of the branch, the stake ledger) acts only on those the chain state
// kept, so the positions it dropped from each block come back with the write's result.
struct [[nodiscard]] RebuildOutcome {
  // One set per block of the list, in list order: the positions ChainState::replay_block dropped.
  std::vector<DroppedSet> dropped;
  // The final persist. On failure both the store and the state in memory are as they were
  // before the rebuild.
  Result<void> persisted;
};

// Resets the chain, the activity maps (invites included) and the anchor baseline, then stores and
// replays `blocks` (genesis first, height order), removes the stored blocks above the new height,
// then persists. Forfeits and the activity contract are kept. The stored blocks, their removals
// and the state go in one atomic write, so a kill leaves the store as before the rebuild or as
// after it, and a restart loads the state the rebuild produced.
RebuildOutcome rebuild_canonical_chain(ChainState& state, const std::vector<core::Block>& blocks);

// A block a state was brought through away from the store, with its commit's admission verdicts
// (BlockCommitOutcome::forfeit_refused, proof_failed and voucher_refused).
struct AdmittedBlock {
  const core::Block* block = nullptr;
  DroppedSet forfeit_refused;
  DroppedSet proof_failed;
  DroppedSet voucher_refused;
};

// Puts the state back at a snapshot anchor in memory, writing nothing: its outputs, its contracts
// and their logs, the activity maps and the state root from the anchor baseline (empty or zero
// where no copy was saved; the copies themselves stay for the next rebuild), height at the anchor,
// and the maps the blocks above it fill (gas burns, block heights, their priors, reward-unlock
// deductions) empty. Forfeits and the activity contract are kept. The blocks above the anchor
// then replay onto it as they did onto the imported state.
void reset_to_snapshot_anchor(ChainState& state, std::uint64_t anchor_height,
                              const std::vector<core::UtxoEntry>& anchor_outputs,
                              const core::ContractStateBlob& anchor_contracts);

// The caller's writes for one block a rebuild replays, given what became of its contract
// transactions on the replay; they go into the rebuild's one write.
using ReplayedBlockWrites =
    std::function<Result<void>(const core::Block&, const ContractRuns&, WriteBatch&)>;

// Restores the anchor (reset_to_snapshot_anchor), stores and replays `blocks` above it, removes
// the stored blocks above the new height, and persists; the stored blocks, their removals and the state go in one atomic write. Forfeits and
// the activity contract are kept. With `verdicts` (one per block, in list order: how a commit of
// each under the ledgers of its own branch judged it), each block drops exactly what they say
// rather than what the ledgers in force now would refuse. The caller's own operations in `with`,
// and those `beside` adds for each replayed block, go in the same write; a failure of `beside`
// fails the rebuild as a failed write does.
RebuildOutcome rebuild_above_snapshot_anchor(ChainState& state, std::uint64_t anchor_height,
                                             const std::vector<core::UtxoEntry>& anchor_outputs,
                                             const core::ContractStateBlob& anchor_contracts,
                                             const std::vector<core::Block>& blocks,
                                             const std::vector<AdmittedBlock>* verdicts = nullptr,
                                             WriteBatch with = WriteBatch(),
                                             const ReplayedBlockWrites& beside = {});

// Makes the store hold a state that was brought to its tip in memory (a reorganisation's replay
// of the winning chain from genesis): the listed blocks, each with its
// admission record, the removal of every stored block above the state's height, the whole state
// (every activity map and both contract trees rewritten) and the caller's operations in `with`,
// in one atomic write. `state` must carry the storage. On failure nothing is written and the
// state is as it was; its error is the result.
Result<void> store_rebuilt_state(ChainState& state, const std::vector<AdmittedBlock>& blocks,
                                 WriteBatch with = WriteBatch());

// Puts the state back to what a fresh store holds before its genesis block: every map and set
// the chain wrote (outputs, contracts, applied ids, the activity and step maps, invites, forfeits,
// deductions, logs, the anchor baseline) empty, height and root zero; only the store handle and
// the activity contract stay. Empties trees `blocks`, `block_hashes`, `contracts` and
// `contract_storage` and writes the empty maps, height and root in the same write, so a restart
// cannot find the old height or the old applied set over a store without its blocks. The
// caller's own operations in `with` (the keys of ledgers kept beside the chain, which a re-sync
// must not find again) go in that same write. A failure leaves the store and the state in memory
// as they were.
Result<void> clear_chain_storage(ChainState& state, WriteBatch with = WriteBatch());

}  // namespace orvane::storage
