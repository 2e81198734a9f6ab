#include "storage/startup_load.h"

#include <algorithm>
#include <string_view>

#include "core/records/collections.h"
#include "core/records/contract.h"
#include "storage/block_reads.h"
#include "storage/detail/activity_entries.h"
#include "storage/detail/block_priors.h"
#include "storage/log.h"
#include "storage/persistence.h"

namespace orvane::storage {

namespace {

core::ByteSpan key_bytes(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

inline constexpr std::string_view kSnapshotTipKey = "tip";

// A value of the wrong size means a damaged store; the load then goes on as if the key were
// absent, so the block-key check and the replay rebuild what they can.
Result<void> read_height_and_root(ChainState& state) {
  const Storage& storage = *state.storage;
  auto height = storage.tree_get(kChainStateTree, key_bytes(kHeightKey));
  if (!height) return core::fail(height.error());
  if (*height) {
    if (auto value = height_of_key(**height)) {
      state.height = *value;
    } else {
      state_log()->error("chain_state key \"{}\" holds {} bytes instead of 8; ignored", kHeightKey,
                         (*height)->size());
    }
  }
  auto root = storage.tree_get(kChainStateTree, key_bytes(kStateRootKey));
  if (!root) return core::fail(root.error());
  if (*root) {
    if ((*root)->size() == state.state_root.bytes.size()) {
      std::copy((*root)->begin(), (*root)->end(), state.state_root.bytes.begin());
    } else {
      state_log()->error("chain_state key \"{}\" holds {} bytes instead of 32; ignored",
                         kStateRootKey, (*root)->size());
    }
  }
  return {};
}

void raise_to_stored_blocks(ChainState& state, std::uint64_t highest) {
  if (state.height < highest) {
    state_log()->warn("[COMPAT] overriding tip height {} -> {} from on-disk blocks", state.height,
                      highest);
    state.height = highest;
  }
}

// Moves the height up to the highest stored block when that is higher. The block under the
// persisted height and those right above it tell where a store this node wrote stands; only a
// store without a usable persisted height has every block key read.
void check_block_keys(ChainState& state) {
  if (const auto highest = highest_block_above_persisted_height(*state.storage)) {
    raise_to_stored_blocks(state, *highest);
    return;
  }
  std::uint64_t height_keys = 0;
  std::uint64_t all_keys = 0;
  auto highest = scan_highest_block_key(*state.storage, &height_keys, &all_keys);
  if (!highest) {
    state_log()->warn("[COMPAT] scan_keys failed on BLOCKS: {}", highest.error());
    return;
  }
  // Only a height the scan has to correct is worth a warning (below); the scan itself is routine.
  state_log()->info(
      "[COMPAT] BLOCKS scan: {} total key(s), {} are 8-byte, on-disk max key-height = {} "
      "(persisted b\"height\" = {})",
      all_keys, height_keys, *highest, state.height);
  raise_to_stored_blocks(state, *highest);
}

// Says why a batch came back empty at `height`.
void report_replay_stop(const ChainState& state, std::uint64_t height) {
  auto stored = state.storage->tree_get(kBlocksTree, height_key(height));
  if (!stored || !stored->has_value()) {
    state_log()->warn("Rebuild stopped at height {}: no block stored under this key", height);
  } else if (decode_block_compat(**stored)) {
    state_log()->warn("Rebuild stopped at height {}: block present but get_blocks_range empty",
                      height);
  } else {
    state_log()->warn(
        "Rebuild stopped at height {}: block present but FAILED to decode under BOTH schemas (raw "
        "len {}). This is an M2->M3 format incompatibility.",
        height, (*stored)->size());
  }
}

void replay_stored_blocks(ChainState& state, const ReplayObserver& on_replayed) {
  const std::uint64_t target = state.height;
  const bool has_genesis = state.get_block(0).has_value();
  if (target == 0 && !has_genesis) return;
  std::uint64_t next = has_genesis ? 0 : 1;
  std::uint64_t replayed = 0;
  while (next <= target) {
    const std::uint64_t wanted = std::min(target - next + 1, kReplayBatchBlocks);
    const std::vector<core::Block> batch = get_blocks_range(state, next, wanted);
    if (batch.empty()) {
      report_replay_stop(state, next);
      break;
    }
    for (const auto& block : batch) {
      const DroppedSet dropped = state.replay_block(block);
      if (on_replayed) on_replayed(block, dropped);
      ++replayed;
    }
    next += batch.size();
    if (batch.size() < wanted) break;
  }
  if (replayed > 0) {
    state_log()->info("Chain state rebuilt from DB: {} block(s) replayed, height {}", replayed,
                      state.height);
  }
}

void load_contracts(ChainState& state) {
  if (auto entries = state.storage->scan_entries(kContractsTree, {})) {
    for (const auto& [key, value] : *entries) {
      auto address = core::from_bytes_plain<core::Address>(key);
      auto meta = core::from_bytes_plain<core::ContractMeta>(value);
      if (address && meta) state.contracts.insert_or_assign(*address, std::move(*meta));
    }
  }
  if (auto entries = state.storage->scan_entries(kContractStorageTree, {})) {
    for (const auto& [key, value] : *entries) {
      auto row = core::decode_contract_storage_row(key);
      if (row) state.contract_storage.insert_or_assign({row->contract, std::move(row->key)}, value);
    }
  }
}

void load_activity_maps(ChainState& state) {
  detail::load_activity_entries(state);
  // What the commits recorded for their undo, which goes with the maps above.
  detail::load_block_priors(state);
}

}  // namespace

Result<ChainState> load_chain_state(Storage storage, const ReplayObserver& on_replayed,
                                    LoadReplay replay) {
  ChainState state;
  state.storage = std::move(storage);
  if (auto read = read_height_and_root(state); !read) return core::fail(read.error());
  check_block_keys(state);

  auto tip = state.storage->tree_get(kSnapshotTree, key_bytes(kSnapshotTipKey));
  if (!tip) return core::fail(tip.error());
  // A node bootstrapped from a snapshot restores its outputs from the snapshot anchor instead.
  if (!*tip && replay == LoadReplay::from_genesis) replay_stored_blocks(state, on_replayed);

  load_contracts(state);
  load_activity_maps(state);
  return state;
}

}  // namespace orvane::storage
