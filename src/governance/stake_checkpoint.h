// The stake checkpoint: the ledger as it stood after one block, stored every 1,000 blocks under
// "stake_ckpt" of tree chain_state so that a rebuild replays at most the blocks since.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "core/codec/codec.h"
#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "governance/stake_ledger.h"
#include "governance/staking_vault.h"
#include "storage/storage.h"

namespace orvane::governance {

inline constexpr std::uint32_t kStakeCheckpointVersion = 5;
inline constexpr std::string_view kStakeCheckpointKey = "stake_ckpt";
// Keys of tree chain_state that nothing writes any more; deleted whenever the ledger moves.
inline constexpr std::string_view kObsoleteVaultKey = "staking_vault";
inline constexpr std::string_view kObsoleteAppliedKey = "applied_stake_txs";

struct StakeCheckpoint {
  std::uint32_t version = kStakeCheckpointVersion;
  std::uint64_t height = 0;  // of the block after whose fold it was taken
  core::Hash block_hash;
  StakingVault vault;
  std::set<core::Hash> applied;
  // The stake-lock index, after the five fields above. Without it a rebuild from the checkpoint
  // could not release stakes made before the checkpoint and spent after it, and would leave a
  // ledger different from the one the live chain folded; a checkpoint without it does not
  // decode, so the rebuild starts from the anchor instead.
  StakeLockIndex stake_locks;

  void encode(core::Writer& w) const;
  std::uint64_t encoded_size() const;
  [[nodiscard]] static core::DecodeResult<StakeCheckpoint> decode(core::Reader& r);

  friend bool operator==(const StakeCheckpoint&, const StakeCheckpoint&) = default;
};

// The ledger's checkpoint after `header`'s block.
StakeCheckpoint make_stake_checkpoint(const StakeLedger& ledger, const core::BlockHeader& header);

// What a checkpoint step did at a block.
enum class CheckpointStep : std::uint8_t {
  kNotDue,   // not a height a checkpoint is due at, or no store: nothing was written
  kWritten,  // written, or put into the batch that writes the block
};

// Writes the checkpoint after the block when its height is a positive multiple of 1,000 above
// the snapshot anchor and there is a store; replaces the previous one. The store's refusal is the
// error: the next rebuild would then start from an older point, and the caller raises it as a
// store failure.
[[nodiscard]] core::Result<CheckpointStep> save_stake_checkpoint(const StakeLedger& ledger,
                                                                 const core::BlockHeader& header,
                                                                 std::uint64_t anchor_height,
                                                                 const storage::Storage* store);

// save_stake_checkpoint's put added to `batch` (the write of the block itself) instead of a
// write of its own. The tree's failure to open is the error, since the write would then keep an
// older checkpoint (or another branch's) where this block's belongs.
[[nodiscard]] core::Result<CheckpointStep> add_stake_checkpoint(const StakeLedger& ledger,
                                                                const core::BlockHeader& header,
                                                                std::uint64_t anchor_height,
                                                                const storage::Storage& store,
                                                                storage::WriteBatch& batch);

// The stored checkpoint, none when absent, unreadable or not decodable.
std::optional<StakeCheckpoint> load_stake_checkpoint(const storage::Storage* store);

// Deletes "staking_vault" and "applied_stake_txs" of chain_state in one write; without a store
// nothing happens. Nothing reads those keys, but a store that refuses this write refuses the
// node's others too: the error is the caller's to raise as a store failure.
[[nodiscard]] core::Result<void> remove_obsolete_staking_keys(const storage::Storage* store);

}  // namespace orvane::governance
