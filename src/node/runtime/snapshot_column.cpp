/*
 * Turns the runtime's state or an imported snapshot into key writes on the store's snapshot tree,
 * and reads the stored snapshot record back. The add functions only queue operations in the
 * caller's batch, so nothing reaches the store until that batch is written; the two functions that
 * take just a runtime create a batch, fill it and write it at once. When the tree lookup fails,
 * the add functions queue nothing and report no error.
 */
#include "node/runtime/snapshot_column.h"

#include <spdlog/spdlog.h>

#include "core/codec/codec.h"
#include "core/records/collections.h"
#include "core/records/utxo.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/detail/store_keys.h"

namespace orvane::node {

namespace {

void put_u64_le(core::Bytes& out, std::uint64_t value) {
  // Lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by six zero
  // bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::optional<storage::TreeHandle> snapshot_tree(const storage::Storage& store) {
  auto tree = store.lookup_tree(storage::kSnapshotTree);
  if (!tree) return std::nullopt;
  return *tree;
}

void write_logged(const storage::Storage& store, const storage::WriteBatch& batch,
                  std::string_view what) {
  if (auto written = store.write(batch, storage::Durability::kSynced); !written) {
    runtime_log()->warn("Writing the {} failed: {}", what, written.error().to_string());
  }
}

}  // namespace

void add_stake_anchor(const NodeRuntime& runtime, storage::WriteBatch& batch) {
  if (!runtime.store) return;
  const auto tree = snapshot_tree(*runtime.store);
  if (!tree) return;
  // The older keys go even when there is no vault to write. In that case stake anchor keys already
  // stored are left as they are.
  batch.remove(*tree, detail::key_bytes(snapshot_keys::kLegacyStakingVault));
  batch.remove(*tree, detail::key_bytes(snapshot_keys::kLegacyAppliedStakes));
  if (!runtime.stake_anchor.vault) return;
  batch.put(*tree, detail::key_bytes(snapshot_keys::kStakeAnchorVault),
            core::to_bytes(*runtime.stake_anchor.vault));
  core::Bytes height;
  put_u64_le(height, runtime.stake_anchor.height);
  batch.put(*tree, detail::key_bytes(snapshot_keys::kStakeAnchorHeight), height);
}

void add_snapshot_anchor(const storage::Storage& store, const SnapshotColumnAnchor& anchor,
                         storage::WriteBatch& batch) {
  const auto tree = snapshot_tree(store);
  if (!tree) return;
  batch.put(*tree, detail::key_bytes(snapshot_keys::kUtxos), core::encode_utxo_list(anchor.utxos));
  batch.put(*tree, detail::key_bytes(snapshot_keys::kValidators),
            core::encode_validator_expiries(anchor.validators));
  batch.put(*tree, detail::key_bytes(snapshot_keys::kContracts), core::to_bytes(anchor.contracts));
  core::Bytes tip;
  // Height, hash and timestamp take 8 + 32 + 8 = 48 bytes. Nothing separates the fields, so a
  // reader depends on this order and these widths.
  tip.reserve(kSnapshotTipRecordBytes);
  put_u64_le(tip, anchor.height);
  tip.insert(tip.end(), anchor.tip_hash.bytes.begin(), anchor.tip_hash.bytes.end());
  put_u64_le(tip, anchor.last_block_timestamp);
  batch.put(*tree, detail::key_bytes(snapshot_keys::kTip), tip);
  batch.put(*tree, detail::key_bytes(snapshot_keys::kConsensus), anchor.consensus);
}

void add_anchor_snapshot(const storage::Storage& store, const ChainSnapshot& snapshot,
                         storage::WriteBatch& batch) {
  add_anchor_record(store, core::to_bytes(snapshot), batch);
}

void add_anchor_record(const storage::Storage& store, core::ByteSpan record,
                       storage::WriteBatch& batch) {
  const auto tree = snapshot_tree(store);
  if (!tree) return;
  batch.put(*tree, detail::key_bytes(snapshot_keys::kAnchorSnapshot), record);
}

std::optional<ChainSnapshot> read_anchor_snapshot(const storage::Storage& store) {
  auto value =
      store.tree_get(storage::kSnapshotTree, detail::key_bytes(snapshot_keys::kAnchorSnapshot));
  // The outer check is for a failed read, the inner one for an absent key.
  if (!value || !*value) return std::nullopt;
  auto snapshot = core::from_bytes_plain<ChainSnapshot>(**value);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

bool column_keeps_whole_anchor(const storage::Storage& store) {
  auto value =
      store.tree_get(storage::kSnapshotTree, detail::key_bytes(snapshot_keys::kAnchorSnapshot));
  // Tests presence alone without decoding, so this can be true for a record that
  // read_anchor_snapshot turns down as undecodable.
  return value && value->has_value();
}

void add_snapshot_column(const NodeRuntime& runtime, storage::WriteBatch& batch) {
  if (!runtime.store || !runtime.chain_state) return;
  const storage::ChainState& state = *runtime.chain_state;
  // The anchor is filled by position, so the values must follow the order of the struct's fields.
  // Height and last block timestamp are both 64-bit integers there, and swapping them would still
  // compile.
  add_snapshot_anchor(
      *runtime.store,
      SnapshotColumnAnchor{state.unspent_utxos(), runtime.consensus.snapshot_validators(),
                           state.contract_state_blob(), runtime.height, runtime.tip_hash,
                           runtime.consensus.last_block_timestamp,
                           runtime.consensus.export_snapshot_state()},
      batch);
  add_stake_anchor(runtime, batch);
}

void persist_snapshot_column(const NodeRuntime& runtime) {
  // Checked here too because the write below dereferences the store, and without a chain state
  // there would be only an empty batch to write.
  if (!runtime.store || !runtime.chain_state) return;
  storage::WriteBatch batch;
  add_snapshot_column(runtime, batch);
  write_logged(*runtime.store, batch, "snapshot column");
}

void save_stake_anchor(const NodeRuntime& runtime) {
  if (!runtime.store) return;
  storage::WriteBatch batch;
  add_stake_anchor(runtime, batch);
  write_logged(*runtime.store, batch, "stake anchor");
}

}  // namespace orvane::node
