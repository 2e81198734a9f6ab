#include "node/runtime/storage_attach.h"

#include <spdlog/spdlog.h>

#include "core/records/collections.h"
#include "governance/ledger_store.h"
#include "governance/rewards_tracker.h"
#include "governance/stake_rebuild.h"
#include "network/peer_address.h"
#include "governance/stake_checkpoint.h"
#include "governance/stake_ledger.h"
#include "node/runtime/block_apply.h"
#include "node/runtime/chain_observer.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/detail/store_keys.h"
#include "node/runtime/ledger_checkpoints.h"
#include "node/runtime/miner_bindings.h"
#include "node/runtime/snapshot_column.h"
#include "node/runtime/state_checkpoint.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "storage/block_reads.h"
#include "storage/rebuild.h"
#include "storage/startup_load.h"
#include "storage/state_image.h"
#include "storage/storage.h"

namespace orvane::node {

namespace {

// A snapshot node restores from its column, whatever else the store holds.
bool holds_snapshot_anchor(const storage::Storage& store) {
  auto tip = store.tree_get(storage::kSnapshotTree, detail::key_bytes(snapshot_keys::kTip));
  return !tip || tip->has_value();
}

// The chain state from the store's state checkpoint, with the blocks above it still to apply;
// none, with the checkpoint dropped, when there is none to use or its image does not install.
std::optional<storage::ChainState> state_at_checkpoint(const storage::Storage& store,
                                                       std::uint64_t depth,
                                                       std::optional<StateCheckpoint>& checkpoint) {
  if (holds_snapshot_anchor(store)) return std::nullopt;
  checkpoint = usable_state_checkpoint(store, depth);
  if (!checkpoint) return std::nullopt;
  auto state = storage::load_chain_state(store, {}, storage::LoadReplay::none);
  if (state) {
    if (auto installed = storage::install_state_image(*state, checkpoint->chain_state)) {
      return std::move(*state);
    } else {
      runtime_log()->warn(
          "State checkpoint at height {} refused ({}); replaying the stored chain "
          "from genesis",
          checkpoint->height, installed.error().message());
    }
  }
  checkpoint.reset();
  return std::nullopt;
}

}  // namespace

core::Result<void> attach_storage(NodeRuntime& runtime, const std::filesystem::path& data_dir) {
  storage::StorageConfig config = storage::default_data_dir();
  config.path = data_dir.string();
  auto store = storage::open_storage(config);
  if (!store) return core::fail(store.error());
  std::optional<StateCheckpoint> checkpoint;
  std::optional<storage::ChainState> at_checkpoint =
      state_at_checkpoint(*store, runtime.state_checkpoint_depth, checkpoint);
  core::Result<storage::ChainState> state =
      at_checkpoint ? core::Result<storage::ChainState>(std::move(*at_checkpoint))
                    : storage::load_chain_state(*store);
  if (!state) return core::fail(state.error());
  if (runtime.rpc) runtime.rpc->set_database(*store);
  runtime.store = std::move(*store);
  runtime.chain_state = std::move(*state);
  runtime.start_checkpoint = std::move(checkpoint);
  if (auto activity = core::Address::from_str(kActivityContractAddress)) {
    runtime.chain_state->activity_contract = *activity;
  }
  restore_miner_bindings(runtime);
  return {};
}

namespace {

// The checkpoint a live extension takes after the block the replay has just brought the runtime
// to. The replay leaves the engine's stake weights for its end, so the copy gets them here, as
// extension gives them to the engine after every block.
void checkpoint_replayed_ledgers(NodeRuntime& runtime) {
  LedgerCheckpoint checkpoint = checkpoint_of_tip(runtime);
  Ledgers& ledgers = checkpoint.ledgers;
  weigh_leaders(ledgers.consensus, ledgers.stake_ledger, ledgers.governance);
  keep_ledger_checkpoint(runtime, std::move(checkpoint));
}

}  // namespace

std::uint64_t restore_from_db(NodeRuntime& runtime, std::uint64_t from, ReplayLedgers ledgers,
                              ChainStateAt at) {
  if (!runtime.chain_state) return 0;
  const std::uint64_t max = runtime.chain_state->max_stored_block_height();
  if (max < from) return 0;
  runtime_log()->info("Restoring chain from DB: {} block(s) to replay from height {}",
                      max - from + 1, from);

  // A chain state loaded at the tip applied these blocks without keeping what it dropped from
  // each; a scratch state replaying them the same way gives those positions back (from the
  // empty state for a replay from genesis, from the state as it stands for a tail above it), and
  // stands at each block's parent for the ledgers derived from it. It reads the blocks' admission
  // records from the store, as the load did, so both drop exactly the same transactions. A chain
  // state that stands at the parent of `from` is itself what the replay moves.
  storage::ChainState scratch;
  if (at == ChainStateAt::parent) {
    // replayed in place below
  } else if (from > 1) {
    scratch = runtime.chain_state->clone();
    scratch.storage.reset();
  } else {
    scratch.storage = runtime.chain_state->storage;
    scratch.activity_contract = runtime.chain_state->activity_contract;
    if (auto genesis = runtime.chain_state->get_block(0)) scratch.replay_block(*genesis);
  }
  storage::ChainState& replaying = at == ChainStateAt::parent ? *runtime.chain_state : scratch;
  if (!runtime.block_tree) runtime.block_tree.emplace(core::Block::genesis());

  const std::uint64_t epoch_blocks = runtime.epoch_blocks;
  const storage::Storage* store = runtime.store ? &*runtime.store : nullptr;
  std::uint64_t replayed = 0;
  while (from <= max && runtime.chain_state) {
    const std::uint64_t count = std::min(max + 1 - from, kRestoreBatchBlocks);
    std::vector<core::Block> batch = storage::get_blocks_range(*runtime.chain_state, from, count);
    if (batch.empty()) {
      runtime_log()->warn("Restore stopped: no blocks found at height {}", from);
      break;
    }
    for (core::Block& block : batch) {
      // The per-block step, as the live chain ran it.
      BlockApplication applied = apply_block(runtime, block, Stored{&replaying}, no_views());
      DroppedSet dropped = std::move(applied.stored->dropped);
      if (auto saved = governance::save_stake_checkpoint(runtime.stake_ledger, block.header,
                                                         runtime.stake_anchor.height, store);
          !saved) {
        runtime.note_store_failure("Restoring chain from DB", saved.error());
      }
      const core::Hash hash = block.header.hash();
      runtime.height = block.header.height;
      runtime.tip_hash = hash;
      // The ledgers a running node keeps checkpoints of, where a reorganisation right after the
      // start starts its replay instead of at genesis.
      if (ledgers == ReplayLedgers::every &&
          keeps_ledger_checkpoint(runtime, runtime.height, max)) {
        checkpoint_replayed_ledgers(runtime);
      }
      runtime.block_tree->insert_block(std::move(block));
      runtime.block_tree->record_dropped(hash, dropped);
      ++replayed;
    }
    from += batch.size();
    if (batch.size() < count) break;
  }
  runtime.block_tree->select_canonical_tip();
  release_tree_bodies(runtime);
  runtime.epoch_blocks = epoch_blocks;
  return replayed;
}

namespace {

const storage::Storage* store_of(const NodeRuntime& runtime) {
  return runtime.store ? &*runtime.store : nullptr;
}

// The stored governance ledger, and the views that show it and the staking it weighs.
void load_governance(NodeRuntime& runtime) {
  governance::load_governance_ledger(runtime.governance, store_of(runtime));
  publish_governance_views(runtime);
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
}

// After a replay that moved the tip: the stake ledger stands there, the keys of the older staking
// form go, and the governance state is saved.
void settle_after_replay(NodeRuntime& runtime) {
  runtime.stake_ledger.height = runtime.height;
  runtime.stake_ledger.tip = runtime.tip_hash;
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  if (auto removed = governance::remove_obsolete_staking_keys(store_of(runtime)); !removed) {
    runtime.note_store_failure("Removing the obsolete staking keys", removed.error());
  }
  if (auto saved = governance::save_governance_ledger(runtime.governance, store_of(runtime));
      !saved) {
    runtime.note_store_failure("Saving the governance ledger", saved.error());
  }
  if (auto saved = governance::save_governance_rewards(store_of(runtime), runtime.epoch_blocks);
      !saved) {
    runtime.note_store_failure("Saving the reward epoch", saved.error());
  }
}

// Every view of the chain state.
void refresh_views(NodeRuntime& runtime) {
  refresh_balance_indexes(runtime);
  refresh_activity_stats(runtime);
  publish_state_views(runtime);
}

// The rewards tracker from the restored outputs, then every view of the chain state.
void init_rewards_and_views(NodeRuntime& runtime) {
  governance::init_rewards(runtime.rewards, runtime.chain_state ? &*runtime.chain_state : nullptr,
                           store_of(runtime));
  refresh_views(runtime);
}

}  // namespace

namespace {

// The chain state again from the stored blocks, from genesis: what a checkpoint whose ledgers do
// not install leaves in its place.
void reload_chain_state(NodeRuntime& runtime) {
  auto state = storage::load_chain_state(*runtime.store);
  if (!state) {
    runtime_log()->error("Reloading the chain state failed: {}", state.error().to_string());
    return;
  }
  state->activity_contract = runtime.chain_state->activity_contract;
  runtime.chain_state = std::move(*state);
}

// The ledgers of the checkpoint the chain state was installed from, with the runtime at its
// block and that block in the tree, so that the replay goes on from there. Gives the checkpoint's
// height, or 0 (the chain state loaded again from genesis) when its ledgers do not install.
std::uint64_t start_from_checkpoint(NodeRuntime& runtime, const StateCheckpoint& checkpoint) {
  if (auto installed = install_checkpoint_ledgers(runtime, checkpoint); !installed) {
    runtime_log()->warn(
        "State checkpoint at height {} refused ({}); replaying the stored chain "
        "from genesis",
        checkpoint.height, installed.error().message());
    reload_chain_state(runtime);
    return 0;
  }
  runtime.block_tree.emplace(core::Block::genesis());
  if (auto block = runtime.chain_state->get_block(checkpoint.height)) {
    runtime.block_tree->insert_block_unchecked(std::move(*block));
  }
  runtime_log()->info("Chain state restored from the state checkpoint at height {}",
                      checkpoint.height);
  return checkpoint.height;
}

}  // namespace

std::uint64_t restore_runtime(NodeRuntime& runtime) {
  const std::optional<StateCheckpoint> checkpoint = std::exchange(runtime.start_checkpoint, {});
  if (!runtime.chain_state || runtime.chain_state->max_stored_block_height() == 0) return 0;
  // Every ledger comes from the stored blocks, replayed through the per-block step from genesis
  // or from the state checkpoint, which names the block it was taken after: none is taken from
  // where the node stopped, which a kill may have left a block apart.
  runtime.governance = governance::GovernanceLedger{};
  runtime.rewards.locked_rewards.clear();
  runtime.rewards.unlocked_rewards.clear();
  runtime.rewards.burned_total = 0;
  runtime.stake_anchor = governance::StakeAnchor{};
  governance::reset_staking_vault_from_anchor(runtime.stake_ledger, runtime.stake_anchor);
  runtime.stake_ledger.height = 0;
  runtime.stake_ledger.tip = core::Hash{};
  runtime.stake_ledger.dirty = false;
  clear_ledger_checkpoints(runtime);
  if (runtime.height == 0) runtime.genesis_consensus = runtime.consensus.clone();
  std::uint64_t restored = 0;
  if (checkpoint) restored = start_from_checkpoint(runtime, *checkpoint);
  if (restored > 0 &&
      keeps_ledger_checkpoint(runtime, restored, runtime.chain_state->max_stored_block_height())) {
    checkpoint_replayed_ledgers(runtime);
  }
  const std::uint64_t replayed =
      restore_from_db(runtime, restored + 1, ReplayLedgers::every,
                      restored > 0 ? ChainStateAt::parent : ChainStateAt::tip);
  restored += replayed;
  if (restored == 0) load_governance(runtime);
  if (restored > 0) {
    if (runtime.rpc) runtime.rpc->set_reward_epoch_blocks(runtime.epoch_blocks);
    publish_governance_views(runtime);
    settle_after_replay(runtime);
  } else {
    governance::reset_staking_vault_from_anchor(runtime.stake_ledger, runtime.stake_anchor);
    runtime.epoch_blocks = kRuntimeEpochBlocks;
    publish_stake_ledger(runtime);
    if (runtime.rpc) runtime.rpc->set_reward_epoch_blocks(kRuntimeEpochBlocks);
  }
  // A replay credited the locked rewards block by block, as extension does, and a checkpoint
  // holds them as a replay left them; only a store without blocks to replay takes them from the
  // outputs.
  if (restored > 0) {
    refresh_views(runtime);
  } else {
    init_rewards_and_views(runtime);
  }
  runtime_log()->info("Chain restored from DB: height {} ({} block(s) replayed)", runtime.height,
                      replayed);
  return restored;
}

namespace {

// The unlocked credits every block that changed them wrote; none when absent or not decodable.
core::AddressAmountMap stored_unlocked_rewards(const NodeRuntime& runtime) {
  const storage::Storage* store = store_of(runtime);
  if (store == nullptr) return {};
  auto stored =
      store->tree_get(storage::kChainStateTree, detail::key_bytes(governance::kUnlockedRewardsKey));
  if (!stored || !stored->has_value()) return {};
  auto unlocked = core::decode_address_amount_map(**stored);
  if (!unlocked) return {};
  return std::move(*unlocked);
}

}  // namespace

std::uint64_t restore_chain_tail(NodeRuntime& runtime, std::uint64_t from_height) {
  load_governance(runtime);
  // The column put the anchor's outputs and contracts over the state loaded at the stored tip.
  // The outputs are stored nowhere else, so the blocks above the anchor replay onto the state put
  // back at the anchor, as they replayed onto the imported one; what the store keeps at the tip
  // (the activity and step maps, the applied set, the state root) stands as loaded, since the
  // anchor's copies of them (the baseline) live only in the memory of the node that imported.
  ChainStateAt at = ChainStateAt::tip;
  storage::ActivityMaps stored_maps;
  core::HashSet stored_seen;
  core::Hash stored_root;
  const bool above_anchor = runtime.chain_state && runtime.snapshot_anchor_height &&
                            runtime.anchor_utxos && runtime.anchor_contracts &&
                            *runtime.snapshot_anchor_height + 1 == from_height;
  if (above_anchor) {
    storage::ChainState& state = *runtime.chain_state;
    state.activity_maps().swap(stored_maps);
    std::swap(state.seen_txs, stored_seen);
    stored_root = state.state_root;
    storage::reset_to_snapshot_anchor(state, *runtime.snapshot_anchor_height, *runtime.anchor_utxos,
                                      *runtime.anchor_contracts);
    at = ChainStateAt::parent;
  }
  // The governance ledger and the unlocked credits stand at the tip too: the step derives them
  // block by block for what it derives from them, and the stored ones are put back after it. The
  // locked credits come from the outputs below; the burned total, kept nowhere, is what the step
  // gives.
  governance::GovernanceLedger stored_governance = runtime.governance;
  core::AddressAmountMap locked = runtime.rewards.locked_rewards;
  core::AddressAmountMap unlocked = stored_unlocked_rewards(runtime);
  const std::uint64_t replayed =
      restore_from_db(runtime, from_height, ReplayLedgers::over_stored_tip, at);
  runtime.governance = std::move(stored_governance);
  runtime.rewards.locked_rewards = std::move(locked);
  runtime.rewards.unlocked_rewards = std::move(unlocked);
  if (above_anchor) {
    storage::ChainState& state = *runtime.chain_state;
    state.activity_maps().swap(stored_maps);
    std::swap(state.seen_txs, stored_seen);
    state.state_root = stored_root;
  }
  if (runtime.rpc) runtime.rpc->set_reward_epoch_blocks(runtime.epoch_blocks);
  publish_governance_views(runtime);
  if (replayed > 0) {
    settle_after_replay(runtime);
  } else {
    set_consensus_inputs(runtime);
    publish_staking_views(runtime);
  }
  init_rewards_and_views(runtime);
  runtime_log()->info("Chain tail restored from DB: height {} ({} block(s) replayed from {})",
                      runtime.height, replayed, from_height);
  return replayed;
}

BodyReader stored_body_reader(const NodeRuntime& runtime) {
  const storage::Storage* store = runtime.store ? &*runtime.store : nullptr;
  if (store == nullptr && runtime.chain_state && runtime.chain_state->storage) {
    store = &*runtime.chain_state->storage;
  }
  if (store == nullptr) return {};
  return [store](std::uint64_t height) -> std::optional<core::Block> {
    auto bytes = store->tree_get(storage::kBlocksTree, storage::height_key(height));
    if (!bytes || !*bytes) return std::nullopt;
    return storage::decode_block_compat(**bytes);
  };
}

void release_tree_bodies(NodeRuntime& runtime) {
  if (runtime.block_tree) runtime.block_tree->release_deep_bodies(stored_body_reader(runtime));
}

void collect_peer_addresses(const std::vector<std::string>& entries,
                            std::set<std::string>& addresses) {
  for (const std::string& entry : entries) {
    const auto [host, port] = network::normalize_peer_address(entry);
    addresses.insert(host + ":" + std::to_string(port));
  }
}

}  // namespace orvane::node
