#include "node/runtime/chain_anchor.h"

#include "node/runtime/storage_attach.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/base/try.h"
#include "core/codec/hex.h"
#include "governance/ledger_store.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_checkpoint.h"
#include "governance/stake_rebuild.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/detail/store_keys.h"
#include "node/runtime/ledger_checkpoints.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "storage/block_reads.h"
#include "storage/rebuild.h"
#include "storage/storage.h"

namespace orvane::node {

namespace {

// Every block the store yields from `from`, in batches, up to `max` or the first gap or short
// batch, into `tree`; a block `previous` already held keeps the dropped set recorded there.
void seed_from_store(const storage::ChainState& state, std::uint64_t from, std::uint64_t max,
                     BlockTree& tree, const BlockTree* previous) {
  std::uint64_t h = from;
  while (true) {
    const std::uint64_t count = max < h ? 1 : std::min(max - h + 1, kAnchorSeedBatchBlocks);
    std::vector<core::Block> batch = storage::get_blocks_range(state, h, count);
    if (batch.empty()) return;
    const std::uint64_t read = batch.size();
    for (core::Block& block : batch) {
      const core::Hash hash = block.header.hash();
      tree.insert_block_unchecked(std::move(block));
      if (previous == nullptr) continue;
      if (const DroppedSet* dropped = previous->dropped_of(hash))
        tree.record_dropped(hash, *dropped);
    }
    if (read < count) return;
    h += read;
    if (h > max) return;
  }
}

// The height just below the lowest block on `previous`'s canonical path with a dropped set: a
// stake rebuild cannot fold a block without one, so none can start lower (a start from a state
// checkpoint replayed, and recorded, only the blocks above it). 0 without a previous tree or with
// no dropped set in it.
std::uint64_t lowest_rebuild_start(const BlockTree* previous) {
  if (previous == nullptr) return 0;
  for (const core::Hash& hash : previous->path_between(previous->tip_hash())) {
    const std::uint64_t height = previous->header_of(hash)->height;
    if (height > 0 && previous->dropped_of(hash) != nullptr) return height - 1;
  }
  return 0;
}

// The lowest height of the stored chain the seeded tree takes, for a tip at `tip`: low enough for
// every block a reorganisation can undo or start its replay from (the deepest ledger checkpoint
// kept, kTreeSeedDepth below the tip), and for the stake ledger's rebuild, which starts at the
// stored stake checkpoint, or at the stake anchor without a usable one, and no lower than the
// blocks whose dropped sets `previous` recorded allow. The blocks below stay in the store alone;
// whatever needs one of them reads it there.
std::uint64_t seed_floor(const NodeRuntime& runtime, std::uint64_t tip, const BlockTree* previous) {
  const std::uint64_t reach = runtime.tree_seed_depth;
  if (tip <= reach) return 0;
  const storage::Storage* store = runtime.store ? &*runtime.store : nullptr;
  if (store == nullptr && runtime.chain_state && runtime.chain_state->storage) {
    store = &*runtime.chain_state->storage;
  }
  std::uint64_t rebuild_from = runtime.stake_anchor.height;
  if (auto stake = governance::load_stake_checkpoint(store);
      stake && stake->version == governance::kStakeCheckpointVersion && stake->height <= tip &&
      stake->height > rebuild_from) {
    rebuild_from = stake->height;
  }
  return std::min(tip - reach, std::max(rebuild_from, lowest_rebuild_start(previous)));
}

// The removal of what the staking vault, the governance ledger and the rewards tracker keep in
// the store: the stake checkpoint and the older staking keys, the unlocked rewards and the
// reward epoch, and the ledger itself.
core::Result<storage::WriteBatch> ledger_removals(const storage::Storage& store) {
  storage::WriteBatch batch;
  ORVANE_TRY_ASSIGN(chain_tree, store.lookup_tree(storage::kChainStateTree));
  for (std::string_view key : {governance::kStakeCheckpointKey, governance::kObsoleteVaultKey,
                               governance::kObsoleteAppliedKey, governance::kUnlockedRewardsKey,
                               governance::kGovernanceRewardsKey}) {
    batch.remove(chain_tree, detail::key_bytes(key));
  }
  ORVANE_TRY_ASSIGN(governance_tree, store.lookup_tree(storage::kGovernanceTree));
  batch.remove(governance_tree, detail::key_bytes(governance::kLedgerKey));
  return batch;
}

// The one write of the reset: the stored chain back to genesis, the ledgers' keys and the
// snapshot column. Without a chain state only the last two.
core::Result<void> clear_stored_chain(NodeRuntime& runtime) {
  if (!runtime.store) return {};
  const storage::Storage& store = *runtime.store;
  ORVANE_TRY_ASSIGN(batch, ledger_removals(store));
  ORVANE_TRY(store.add_clear(batch, storage::kSnapshotTree));
  if (runtime.chain_state)
    return storage::clear_chain_storage(*runtime.chain_state, std::move(batch));
  return store.write(batch, storage::Durability::kSynced);
}

// The ledgers a re-sync from genesis rebuilds block by block, as a node that never had the old
// chain holds them.
void reset_ledgers(NodeRuntime& runtime) {
  runtime.consensus = fresh_start_engine(runtime);
  runtime.snapshot_anchor_height.reset();
  runtime.anchor_utxos.reset();
  runtime.anchor_contracts.reset();
  runtime.stake_anchor = governance::StakeAnchor{};
  runtime.stake_ledger = governance::StakeLedger{};
  runtime.governance = governance::GovernanceLedger{};
  runtime.rewards = governance::RewardsTracker{};
  clear_ledger_checkpoints(runtime);
}

// The shared genesis stored and applied over the emptied state, and a tree of it alone, as the
// first start on an empty store leaves them.
void start_from_genesis(NodeRuntime& runtime) {
  core::Block genesis = core::Block::genesis();
  const core::Hash genesis_hash = genesis.header.hash();
  std::optional<DroppedSet> dropped;
  if (runtime.chain_state) {
    if (auto stored = runtime.chain_state->apply_block(genesis))
      dropped = std::move(stored->dropped);
  }
  runtime.block_tree.emplace(std::move(genesis));
  runtime.block_tree->select_canonical_tip();
  if (dropped) runtime.block_tree->record_dropped(genesis_hash, std::move(*dropped));
  runtime.orphans.clear();
  runtime.height = 0;
  runtime.tip_hash = genesis_hash;
}

}  // namespace

consensus::ConsensusEngine fresh_start_engine(const NodeRuntime& runtime) {
  if (runtime.genesis_consensus) return runtime.genesis_consensus->clone();
  const consensus::ConsensusEngine& now = runtime.consensus;
  consensus::ConsensusEngine engine = consensus::ConsensusEngine::make(now.config);
  if (now.local_address != engine.local_address) {
    engine.set_local_validator(now.local_address, now.local_keypair);
  }
  engine.set_validators(now.static_validators);
  engine.quiet_registry_log = now.quiet_registry_log;
  return engine;
}

void rebuild_chain_anchor(NodeRuntime& runtime) {
  if (runtime.snapshot_node) {
    runtime_log()->info("Skipping chain anchor rebuild: node runs from a state snapshot");
    return;
  }
  core::Block genesis = core::Block::genesis();
  const core::Hash genesis_hash = genesis.header.hash();
  const std::uint64_t max = runtime.chain_state ? runtime.chain_state->height : 0;
  const bool genesis_stored =
      runtime.chain_state && !storage::get_blocks_range(*runtime.chain_state, 0, 1).empty();

  if (runtime.chain_state && (max > 0 || genesis_stored)) {
    BlockTree tree(std::move(genesis));
    const BlockTree* previous = runtime.block_tree ? &*runtime.block_tree : nullptr;
    const std::uint64_t floor = seed_floor(runtime, max, previous);
    seed_from_store(*runtime.chain_state, floor > 0 ? floor : (genesis_stored ? 0 : 1), max, tree,
                    previous);
    const core::Hash tip = tree.select_canonical_tip();
    const core::Block* tip_block = tree.get(tip);
    runtime.tip_hash = tip;
    runtime.height = tip_block ? tip_block->header.height : 0;
    const std::size_t blocks = tree.size();
    runtime.block_tree = std::move(tree);
    release_tree_bodies(runtime);
    runtime_log()->info("Fork-choice tree seeded: {} block(s), canonical height {}", blocks,
                        runtime.height);
    return;
  }

  std::optional<DroppedSet> dropped;
  if (runtime.chain_state) {
    if (auto stored = runtime.chain_state->apply_block(genesis))
      dropped = std::move(stored->dropped);
  }
  BlockTree tree(std::move(genesis));
  tree.select_canonical_tip();
  if (dropped) tree.record_dropped(genesis_hash, std::move(*dropped));
  runtime.tip_hash = genesis_hash;
  runtime.height = 0;
  if (runtime.rpc) runtime.rpc->set_chain_height(0);
  runtime.block_tree = std::move(tree);
  runtime_log()->info("Initialized shared genesis 0x{} (fresh chain)",
                      core::to_hex(genesis_hash.bytes));
}

void reset_chain_to_genesis(NodeRuntime& runtime) {
  // The store goes first: when it refuses, the node stays on the chain it had, every ledger with
  // it, rather than holding empty ledgers over a store that still has the old chain.
  if (auto cleared = clear_stored_chain(runtime); !cleared) {
    runtime_log()->warn("Failed to clear forked chain storage: {}", cleared.error().to_string());
    return;
  }
  runtime.snapshot_node = false;
  reset_ledgers(runtime);
  start_from_genesis(runtime);

  publish_tip(runtime);
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  publish_governance_views(runtime);
  publish_state_views(runtime);
  refresh_balance_indexes(runtime);
  refresh_activity_stats(runtime);
  runtime_log()->warn(
      "Chain reset to genesis (height 0) for clean re-sync: fork-choice tree and forked DB blocks "
      "cleared");
}

}  // namespace orvane::node
