/*
 * Brings a snapshot node back to its stored state after a restart, and decides whether a
 * reorganisation would fork below the anchor. The restore reads the tip record first, then prefers
 * the whole anchor snapshot: it installs that and replays the stored blocks above it one at a
 * time. If no anchor is read, if it disagrees with the tip record or if it cannot be installed,
 * the state is put together from the separate snapshot keys instead. Both paths set height and tip
 * before the consensus inputs and the published views, which are worked out from them.
 */
#include <spdlog/spdlog.h>

#include "core/codec/codec.h"
#include "core/records/collections.h"
#include "core/records/utxo.h"
#include "governance/stake_rebuild.h"
#include "node/runtime/chain_observer.h"
#include "node/runtime/detail/chain_extension.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/detail/store_keys.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/snapshot_transfer.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "storage/block_reads.h"
#include "storage/snapshot_install.h"

namespace orvane::node {

namespace {

// Folds from byte 7 down to byte 0, so the first byte ends up lowest: 2C 01 followed by six zero
// bytes gives 0x012C, which is 300. It reads eight bytes without looking at the length, so callers
// must pass at least that many.
std::uint64_t u64_le(core::ByteSpan bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[static_cast<std::size_t>(i)];
  return value;
}

// The value under the key; an absent key and a failed read alike are none.
std::optional<core::Bytes> read_key(const storage::Storage& store, std::string_view key) {
  auto value = store.tree_get(storage::kSnapshotTree, detail::key_bytes(key));
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// The tree holds genesis and the anchor with no blocks between them, so the anchor goes in by the
// unchecked insert. The tip is selected afterwards, once both blocks are there.
BlockTree anchored_tree(core::Block anchor) {
  BlockTree tree(core::Block::genesis());
  tree.insert_block_unchecked(std::move(anchor));
  tree.select_canonical_tip();
  return tree;
}

namespace {

// The stored blocks above the tip, each through the chain extension as it was when it arrived, up
// to the highest stored block, a gap, or a block the extension refuses. Gives the number applied.
std::uint64_t replay_stored_blocks_above(NodeRuntime& runtime) {
  const storage::ChainState& state = *runtime.chain_state;
  // Read once before the loop, as the replay applies blocks that are already stored.
  const std::uint64_t max = state.max_stored_block_height();
  std::uint64_t from = runtime.height + 1;
  std::uint64_t replayed = 0;
  while (from <= max && runtime.chain_state) {
    // Counts both ends: with from at 8 and max at 10 there are 3 blocks left, and the batch takes
    // 3 or kRestoreBatchBlocks, whichever is smaller.
    const std::uint64_t count = std::min(max + 1 - from, kRestoreBatchBlocks);
    std::vector<core::Block> batch = storage::get_blocks_range(*runtime.chain_state, from, count);
    for (core::Block& block : batch) {
      const std::uint64_t height = block.header.height;
      // The store may hold a block of another branch at this height. The comparison is with the
      // tip as the previous round left it, so it has to be made for each block and not once per
      // batch.
      if (block.header.parent_hash != runtime.tip_hash) {
        runtime_log()->warn(
            "Snapshot restart stops at stored block #{}: it does not extend the "
            "restored tip",
            height);
        return replayed;
      }
      const core::Hash hash = block.header.hash();
      // The block enters the tree before the extension runs and is taken out again on refusal, so
      // a refused block does not stay behind as a possible tip.
      runtime.block_tree->insert_block(block);
      if (detail::extend_tip(runtime, block, no_views()) != detail::Extension::applied) {
        runtime.block_tree->remove_block(hash);
        runtime_log()->warn("Snapshot restart stops at stored block #{}: refused on replay",
                            height);
        return replayed;
      }
      // The ledgers are checkpointed after each applied block, so they match the tip if a later
      // block stops the replay.
      detail::checkpoint_ledgers(runtime);
      ++replayed;
    }
    // A short batch means a height is missing from the store. Going on would try to put blocks
    // from beyond the gap on the tip.
    if (batch.size() < count) break;
    from += batch.size();
  }
  return replayed;
}

// The restart from the anchor the import kept whole: the anchor's state with every ledger, then
// the blocks the node applied above it. False when the anchor could not be installed.
bool restore_from_anchor_snapshot(NodeRuntime& runtime, const ChainSnapshot& anchor) {
  // A failed installation is no error for the caller: false sends it on to the separate keys.
  if (auto installed = install_anchor_snapshot(runtime, anchor); !installed) {
    runtime_log()->warn(
        "Snapshot anchor could not be installed ({}); restoring from the anchor "
        "keys alone",
        installed.error().message());
    return false;
  }
  const std::uint64_t replayed = replay_stored_blocks_above(runtime);
  release_tree_bodies(runtime);
  runtime_log()->info("Restored chain state from snapshot column: height {}", anchor.height);
  if (replayed > 0) {
    runtime_log()->info("Replayed {} stored block(s) above the snapshot anchor: height {}",
                        replayed, runtime.height);
  }
  // The replay ran with no_views(), so the inputs and views are brought up to date once here, for
  // the final height.
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  publish_governance_views(runtime);
  refresh_balance_indexes(runtime);
  refresh_activity_stats(runtime);
  publish_state_views(runtime);
  publish_tip(runtime);
  return true;
}

}  // namespace

// Gives false when there is nothing to restore (no store, or a tip record that is absent or too
// short), true when the state was restored, and an error only when reading the tip record fails.
// Failures further on are logged or replaced by defaults.
core::Result<bool> restore_from_snapshot_column(NodeRuntime& runtime) {
  if (!runtime.store) return false;
  const storage::Storage& store = *runtime.store;
  auto tip_record = store.tree_get(storage::kSnapshotTree, detail::key_bytes(snapshot_keys::kTip));
  if (!tip_record) return core::fail(tip_record.error());
  if (!*tip_record || (*tip_record)->size() < kSnapshotTipRecordBytes) return false;
  const core::Bytes& tip = **tip_record;
  // The record is the height in bytes 0 to 7, the tip hash in 8 to 39 and the timestamp in 40 to
  // 47, the integers little-endian. The size check above must therefore cover 48 bytes.
  const std::uint64_t height = u64_le(core::ByteSpan(tip).first(8));
  core::Hash tip_hash;
  std::copy(tip.begin() + 8, tip.begin() + 40, tip_hash.bytes.begin());
  const std::uint64_t timestamp = u64_le(core::ByteSpan(tip).subspan(40, 8));

  // The engine as configured, before the anchor's state goes in: what a reset to genesis returns to.
  if (runtime.height == 0 && !runtime.genesis_consensus) {
    // Taken only at height 0 and only once; a later clone would already carry chain state.
    runtime.genesis_consensus = runtime.consensus.clone();
  }
  if (runtime.chain_state) {
    std::optional<ChainSnapshot> anchor = read_anchor_snapshot(store);
    // Height and hash must both match the tip record, so an anchor kept for another tip is not
    // installed under this one.
    if (anchor && anchor->height == height && anchor->tip_hash == tip_hash &&
        restore_from_anchor_snapshot(runtime, *anchor)) {
      return true;
    }
  }

  // An absent or undecodable value leaves the list empty and the restore goes on.
  std::vector<core::UtxoEntry> utxos;
  if (auto bytes = read_key(store, snapshot_keys::kUtxos)) {
    if (auto decoded = core::decode_utxo_list(*bytes)) utxos = std::move(*decoded);
  }
  core::ValidatorExpiries validators;
  if (auto bytes = read_key(store, snapshot_keys::kValidators)) {
    if (auto decoded = core::decode_validator_expiries(*bytes)) validators = std::move(*decoded);
  }

  if (runtime.chain_state) {
    storage::ChainState& state = *runtime.chain_state;
    // The root passed in is the one the chain state already holds, since the tip record carries
    // none.
    storage::apply_snapshot_state(state, height, state.state_root, utxos);
    if (auto bytes = read_key(store, snapshot_keys::kContracts)) {
      if (auto blob = core::from_bytes_plain<core::ContractStateBlob>(*bytes)) {
        // The blob is installed before it is moved into anchor_contracts; the other way round the
        // state would receive a moved-from value.
        state.install_contract_state_blob(*blob);
        runtime.anchor_contracts = std::move(*blob);
      }
    }
    // The node still has no blocks at or below its anchor after a restart: without these two it
    // would take such blocks from peers and refuse every reorganisation.
    runtime.anchor_utxos = state.unspent_utxos();
  }
  // The floor that reorg_stays_above_anchor compares forks with.
  runtime.snapshot_anchor_height = height;

  runtime.consensus.import_registrations(validators);
  runtime.consensus.current_height = height;
  runtime.consensus.last_block_timestamp = timestamp;
  runtime.consensus.last_block_hash = core::Hash{};
  // Comes after the registrations and the position fields. A rejected blob is only logged, and the
  // restore continues with what was set above.
  if (auto bytes = read_key(store, snapshot_keys::kConsensus)) {
    if (auto imported = runtime.consensus.import_snapshot_state(*bytes); !imported) {
      runtime_log()->warn("Restored snapshot consensus state rejected: {}",
                          imported.error().message());
    }
  }

  if (runtime.chain_state) {
    // If the store has no block at the anchor height, the tree stays as it was.
    if (auto block = runtime.chain_state->get_block(height)) {
      runtime.block_tree = anchored_tree(std::move(*block));
    }
  }

  std::optional<std::uint64_t> anchor_height;
  if (auto bytes = read_key(store, snapshot_keys::kStakeAnchorHeight);
      bytes && bytes->size() >= 8) {
    anchor_height = u64_le(core::ByteSpan(*bytes).first(8));
  }
  std::optional<governance::StakingVault> anchor_vault;
  if (auto bytes = read_key(store, snapshot_keys::kStakeAnchorVault)) {
    if (auto decoded = core::from_bytes_plain<governance::StakingVault>(*bytes)) {
      anchor_vault = std::move(*decoded);
    }
  }
  // Height and vault are useful only together, so if either is missing the legacy vault is adopted
  // at the snapshot height.
  if (anchor_height && anchor_vault) {
    runtime.stake_anchor =
        governance::StakeAnchor{*anchor_height, std::move(*anchor_vault), {}, {}};
  } else {
    governance::StakingVault legacy;
    if (auto bytes = read_key(store, snapshot_keys::kLegacyStakingVault)) {
      if (auto decoded = core::from_bytes_plain<governance::StakingVault>(*bytes)) {
        legacy = std::move(*decoded);
      }
    }
    runtime.stake_anchor = governance::StakeAnchor{height, std::move(legacy), {}, {}};
    runtime_log()->warn(
        "No stake anchor stored; adopting legacy snapshot vault at height {} as baseline", height);
    // Saved at once, so that the adopted baseline is a stored one from here on.
    save_stake_anchor(runtime);
  }
  // Reads stake_anchor, so one of the two branches above must have set it first.
  governance::reset_staking_vault_from_anchor(runtime.stake_ledger, runtime.stake_anchor);
  runtime.stake_ledger.height = runtime.stake_anchor.height;
  // The tip hash belongs to the snapshot height alone. With the snapshot at 500, a stake anchor at
  // 500 takes it, while one at 480 gets a default hash because the block there is not known.
  runtime.stake_ledger.tip = runtime.stake_anchor.height == height ? tip_hash : core::Hash{};

  runtime.height = height;
  runtime.tip_hash = tip_hash;
  runtime.snapshot_node = true;
  runtime.chain_synced = true;
  runtime.orphans.clear();
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  publish_tip(runtime);
  runtime_log()->info("Restored chain state from snapshot column: height {}", height);
  // The node stopped at the stored tip, not at the anchor: standing here it would fetch the blocks
  // above the anchor again, or build on the anchor. How many were replayed is logged there.
  (void)restore_chain_tail(runtime, height + 1);
  return true;
}

// Compares the two paths from their start and takes the last shared block as the fork. For 100,
// 101a, 102a against 100, 101b the fork is at 100, which is allowed with the anchor at 100 and
// refused with it at 101. Without a tree or an anchor the answer is false.
bool reorg_stays_above_anchor(const NodeRuntime& runtime, const core::Hash& candidate) {
  if (!runtime.block_tree || !runtime.snapshot_anchor_height) return false;
  const BlockTree& tree = *runtime.block_tree;
  const std::vector<core::Hash> current = tree.path_between(runtime.tip_hash);
  const std::vector<core::Hash> proposed = tree.path_between(candidate);
  std::size_t common = 0;
  while (common < current.size() && common < proposed.size() &&
         current[common] == proposed[common]) {
    ++common;
  }
  // With no shared block there is no fork point to measure, and the index below would wrap.
  if (common == 0) return false;
  const core::BlockHeader* fork = tree.header_of(current[common - 1]);
  // A missing header counts as height 0, which refuses the switch for any anchor above 0.
  const std::uint64_t fork_height = fork ? fork->height : 0;
  return fork_height >= *runtime.snapshot_anchor_height;
}

}  // namespace orvane::node
