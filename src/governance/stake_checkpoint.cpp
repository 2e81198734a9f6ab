#include "governance/stake_checkpoint.h"

#include <utility>

#include "core/codec/record_codec.h"

namespace orvane::governance {

namespace {

// (id, index) 36 bytes, amount 16, owner 50, unlock height 8.
constexpr std::uint64_t kStakeLockEntrySize = 32 + 4 + 16 + core::Address::kEncodedSize + 8;

template <class T>
bool take(core::DecodeResult<T>&& value, T& out, core::DecodeError& error) {
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out = std::move(*value);
  return true;
}

core::DecodeResult<StakeLockIndex> read_stake_locks(core::Reader& r) {
  auto count = r.count();
  if (!count) return std::unexpected(count.error());
  StakeLockIndex index;
  core::DecodeError error;
  for (std::uint64_t i = 0; i < *count; ++i) {
    core::Hash id;
    std::uint32_t output = 0;
    StakeLockEntry entry;
    if (!take(core::Hash::decode(r), id, error) || !take(r.u32(), output, error) ||
        !take(r.u128(), entry.amount, error) || !take(core::Address::decode(r), entry.owner, error) ||
        !take(r.u64(), entry.unlock_height, error)) {
      return std::unexpected(error);
    }
    index.insert_or_assign({id, output}, entry);
  }
  return index;
}

// The checkpoint's fields in order, by reference, so that a ledger can be written without first
// being copied into a StakeCheckpoint.
struct CheckpointFields {
  std::uint32_t version;
  std::uint64_t height;
  const core::Hash& block_hash;
  const StakingVault& vault;
  const std::set<core::Hash>& applied;
  const StakeLockIndex& stake_locks;

  void encode(core::Writer& w) const {
    w.u32(version);
    w.u64(height);
    block_hash.encode(w);
    vault.encode(w);
    core::FieldCodec::write(w, applied);
    w.count(stake_locks.size());
    for (const auto& [outpoint, entry] : stake_locks) {
      outpoint.first.encode(w);
      w.u32(outpoint.second);
      w.u128(entry.amount);
      entry.owner.encode(w);
      w.u64(entry.unlock_height);
    }
  }
  std::uint64_t encoded_size() const {
    return 4 + 8 + 32 + vault.encoded_size() + core::FieldCodec::size(applied) + 8 +
           stake_locks.size() * kStakeLockEntrySize;
  }
};

}  // namespace

void StakeCheckpoint::encode(core::Writer& w) const {
  CheckpointFields{version, height, block_hash, vault, applied, stake_locks}.encode(w);
}

std::uint64_t StakeCheckpoint::encoded_size() const {
  return CheckpointFields{version, height, block_hash, vault, applied, stake_locks}.encoded_size();
}

core::DecodeResult<StakeCheckpoint> StakeCheckpoint::decode(core::Reader& r) {
  StakeCheckpoint c;
  core::DecodeError error;
  if (!take(r.u32(), c.version, error) || !take(r.u64(), c.height, error) ||
      !take(core::Hash::decode(r), c.block_hash, error) ||
      !take(StakingVault::decode(r), c.vault, error) ||
      !take(core::FieldCodec::read_value<std::set<core::Hash>>(r), c.applied, error) ||
      !take(read_stake_locks(r), c.stake_locks, error)) {
    return std::unexpected(error);
  }
  return c;
}

StakeCheckpoint make_stake_checkpoint(const StakeLedger& ledger, const core::BlockHeader& header) {
  return StakeCheckpoint{kStakeCheckpointVersion, header.height,      header.hash(),
                         ledger.vault,            ledger.applied_stake_txs,
                         ledger.stake_lock_index};
}

bool save_stake_checkpoint(const StakeLedger& ledger, const core::BlockHeader& header,
                           std::uint64_t anchor_height, const storage::Storage* store) {
  const std::uint64_t h = header.height;
  if (h % kStakeCheckpointInterval != 0 || h <= anchor_height || store == nullptr) {
    return false;
  }
  const core::Hash block_hash = header.hash();
  const core::Bytes bytes =
      core::to_bytes(CheckpointFields{kStakeCheckpointVersion, h, block_hash, ledger.vault,
                                      ledger.applied_stake_txs, ledger.stake_lock_index});
  const core::ByteSpan key(reinterpret_cast<const std::uint8_t*>(kStakeCheckpointKey.data()),
                           kStakeCheckpointKey.size());
  return store->tree_insert(storage::kChainStateTree, key, bytes).has_value();
}

std::optional<StakeCheckpoint> load_stake_checkpoint(const storage::Storage* store) {
  if (store == nullptr) return std::nullopt;
  const core::ByteSpan key(reinterpret_cast<const std::uint8_t*>(kStakeCheckpointKey.data()),
                           kStakeCheckpointKey.size());
  auto bytes = store->tree_get(storage::kChainStateTree, key);
  if (!bytes || !*bytes) return std::nullopt;
  auto checkpoint = core::from_bytes_plain<StakeCheckpoint>(**bytes);
  if (!checkpoint) return std::nullopt;
  return std::move(*checkpoint);
}

void remove_obsolete_staking_keys(const storage::Storage* store) {
  if (store == nullptr) return;
  auto tree = store->lookup_tree(storage::kChainStateTree);
  if (!tree) return;
  storage::WriteBatch batch;
  for (std::string_view key : {kObsoleteVaultKey, kObsoleteAppliedKey}) {
    batch.remove(*tree, core::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()),
                                       key.size()));
  }
  (void)store->write(batch, storage::Durability::kLogged);
}

}  // namespace orvane::governance
