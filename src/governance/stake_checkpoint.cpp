/*
 * Stores the stake ledger's state after a block under one key of the chain-state tree and reads it
 * back. Both writers encode a view of references over the ledger, while loading decodes a
 * StakeCheckpoint; the two share one field list, so their layouts agree. One writer makes a write
 * of its own, the other adds the same bytes to the caller's batch. Loading asks only that the
 * bytes decode: version, height and branch are left to the rebuild.
 */
#include "governance/stake_checkpoint.h"

#include <set>
#include <tuple>
#include <utility>

#include "core/codec/record_codec.h"

namespace orvane::governance {

namespace {

// The checkpoint's fields in wire order, for the checkpoint itself and for the view below.
auto checkpoint_fields(auto& c) {
  // This order is the stored format, so moving or adding a field calls for a new
  // kStakeCheckpointVersion; reset_to_start turns down a checkpoint that decodes with another
  // number.
  return std::tie(c.version, c.height, c.block_hash, c.vault, c.applied, c.stake_locks);
}

}  // namespace

}  // namespace orvane::governance

namespace orvane::core {

// The checkpoint's lock index holds these entries, so their field order belongs to the stored
// format too.
template <>
struct RecordInfo<governance::StakeLockEntry> {
  static auto fields(auto& e) { return std::tie(e.amount, e.owner, e.unlock_height); }
};

template <>
struct RecordInfo<governance::StakeCheckpoint> {
  static auto fields(auto& c) { return governance::checkpoint_fields(c); }
};

}  // namespace orvane::core

namespace orvane::governance {

namespace {

// The checkpoint's fields by reference, so that a ledger can be written without first being
// copied into a StakeCheckpoint.
struct CheckpointFields {
  std::uint32_t version;
  std::uint64_t height;
  // The references hold only while the ledger and the hash live; both writers encode the view in
  // the statement that builds it.
  const core::Hash& block_hash;
  const StakingVault& vault;
  const std::set<core::Hash>& applied;
  const StakeLockIndex& stake_locks;

  void encode(core::Writer& w) const { core::FieldCodec::write(w, checkpoint_fields(*this)); }
  std::uint64_t encoded_size() const { return core::FieldCodec::size(checkpoint_fields(*this)); }
};

}  // namespace

ORVANE_RECORD_CODEC_MEMBERS(StakeCheckpoint)

StakeCheckpoint make_stake_checkpoint(const StakeLedger& ledger, const core::BlockHeader& header) {
  return StakeCheckpoint{
      kStakeCheckpointVersion,  header.height,          header.hash(), ledger.vault,
      ledger.applied_stake_txs, ledger.stake_lock_index};
}

core::Result<CheckpointStep> save_stake_checkpoint(const StakeLedger& ledger,
                                                   const core::BlockHeader& header,
                                                   std::uint64_t anchor_height,
                                                   const storage::Storage* store) {
  const std::uint64_t h = header.height;
  // With the anchor at 2,000, height 2,000 is not due, 2,500 is no multiple of the interval and
  // 3,000 is written. Height 0 divides evenly too, but cannot exceed an unsigned anchor height, so
  // it is never due.
  if (h % kStakeCheckpointInterval != 0 || h <= anchor_height || store == nullptr) {
    return CheckpointStep::kNotDue;
  }
  const core::Hash block_hash = header.hash();
  const core::Bytes bytes =
      core::to_bytes(CheckpointFields{kStakeCheckpointVersion, h, block_hash, ledger.vault,
                                      ledger.applied_stake_txs, ledger.stake_lock_index});
  const core::ByteSpan key(reinterpret_cast<const std::uint8_t*>(kStakeCheckpointKey.data()),
                           kStakeCheckpointKey.size());
  if (auto written = store->tree_insert(storage::kChainStateTree, key, bytes); !written) {
    return core::fail(written.error());
  }
  return CheckpointStep::kWritten;
}

core::Result<CheckpointStep> add_stake_checkpoint(const StakeLedger& ledger,
                                                  const core::BlockHeader& header,
                                                  std::uint64_t anchor_height,
                                                  const storage::Storage& store,
                                                  storage::WriteBatch& batch) {
  const std::uint64_t h = header.height;
  if (h % kStakeCheckpointInterval != 0 || h <= anchor_height) return CheckpointStep::kNotDue;
  // Looked up before anything is added, so a failure leaves the batch as the caller passed it.
  auto tree = store.lookup_tree(storage::kChainStateTree);
  if (!tree) return core::fail(tree.error());
  const core::Hash block_hash = header.hash();
  const core::Bytes bytes =
      core::to_bytes(CheckpointFields{kStakeCheckpointVersion, h, block_hash, ledger.vault,
                                      ledger.applied_stake_txs, ledger.stake_lock_index});
  batch.put(*tree,
            core::ByteSpan(reinterpret_cast<const std::uint8_t*>(kStakeCheckpointKey.data()),
                           kStakeCheckpointKey.size()),
            bytes);
  return CheckpointStep::kWritten;
}

std::optional<StakeCheckpoint> load_stake_checkpoint(const storage::Storage* store) {
  if (store == nullptr) return std::nullopt;
  const core::ByteSpan key(reinterpret_cast<const std::uint8_t*>(kStakeCheckpointKey.data()),
                           kStakeCheckpointKey.size());
  auto bytes = store->tree_get(storage::kChainStateTree, key);
  // The first test catches a failed read, the second an absent key; either way the rebuild starts
  // from its anchor.
  if (!bytes || !*bytes) return std::nullopt;
  auto checkpoint = core::from_bytes_plain<StakeCheckpoint>(**bytes);
  if (!checkpoint) return std::nullopt;
  return std::move(*checkpoint);
}

core::Result<void> remove_obsolete_staking_keys(const storage::Storage* store) {
  if (store == nullptr) return {};
  auto tree = store->lookup_tree(storage::kChainStateTree);
  if (!tree) return core::fail(tree.error());
  storage::WriteBatch batch;
  // This runs after each advance of the ledger, not once at startup, so the keys are usually gone
  // already.
  for (std::string_view key : {kObsoleteVaultKey, kObsoleteAppliedKey}) {
    batch.remove(*tree,
                 core::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }
  return store->write(batch, storage::Durability::kLogged);
}

}  // namespace orvane::governance
