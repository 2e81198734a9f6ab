// Rebuilding the stake ledger by replaying stored blocks from the stake checkpoint or, when that
// is unusable, from the snapshot anchor. The node runtime owns the block tree and the store and
// serves them through StakeChainView; everything else of the rebuild is here.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "core/records/dropped_set.h"
#include "governance/stake_ledger.h"
#include "governance/staking_vault.h"
#include "storage/storage.h"

namespace orvane::governance {

// Blocks read from the store in one go.
inline constexpr std::uint64_t kStakeReplayBatch = 256;

// A stored block with the positions of the transactions the chain state dropped from it.
struct StoredStakeBlock {
  core::Block block;
  core::DroppedSet dropped;
};

// What a rebuild reads of the node's chain.
class StakeChainView {
 public:
  virtual ~StakeChainView() = default;
  // The height of the block with this hash in the block tree; none when the tree lacks it.
  virtual std::optional<std::uint64_t> height_of(const core::Hash& block) const = 0;
  // Whether the block `block` at `height` lies on the branch that ends at `target`.
  virtual bool on_branch(std::uint64_t height, const core::Hash& block,
                         const core::Hash& target) const = 0;
  // Up to `count` stored blocks of consecutive heights from `start`, ending early at the first
  // that is missing.
  virtual std::vector<StoredStakeBlock> stored_blocks(std::uint64_t start,
                                                      std::uint64_t count) const = 0;
  // The dividend check of a stored block against the vault it is about to be folded into;
  // false when its payouts deviate from the deterministic distribution.
  virtual bool dividend_matches(const core::Block& block, const StakingVault& vault) const = 0;
};

// The snapshot anchor: where the ledger starts when no checkpoint serves.
struct StakeAnchor {
  std::uint64_t height = 0;
  std::optional<StakingVault> vault;  // none: an empty vault
  // The applied Stake ids and the stake-lock index at the anchor, where a snapshot carried them:
  // without the index a stake made below the anchor and spent above it would never be released.
  std::set<core::Hash> applied_stake_txs;
  StakeLockIndex stake_lock_index;
};

struct StakeRebuildOutcome {
  bool ok = false;
  std::uint64_t from_height = 0;  // the height the replay started after
  std::uint64_t blocks = 0;       // blocks folded
  // The target block's slashes, for its live-only effects.
  std::vector<SlashOutcome> target_slashes;
  // The first of the rebuild's store writes (its checkpoints, the obsolete keys' removal) that
  // was refused; the fold went on in memory, and the caller raises it as a store failure.
  std::optional<core::CoreError> store_error;
};

// Brings the ledger to the block `target` (the runtime's rebuild_stake_ledger without its view
// publishing). Starts from the stored checkpoint when it decodes, has the current version, lies
// above the anchor, at or below the target and on its branch; else from the anchor (vault copied,
// applied ids and stake-lock index cleared). Then folds the stored blocks after the start up to
// and including the target, writing the checkpoints that fall due unless `quiet`.
//
// A target outside the block tree fails and changes nothing. Missing blocks fail; a dividend
// deviation fails and, unless `quiet`, resets the ledger to the anchor and marks it dirty. On
// success the dirty mark is cleared; unless `quiet` the position moves to the target and the
// obsolete staking keys are deleted.
[[nodiscard]] StakeRebuildOutcome rebuild_stake_ledger(
    StakeLedger& ledger, const core::Hash& target, bool quiet, const StakeAnchor& anchor,
    const StakeChainView& chain, const StakeFoldEnv& env, const storage::Storage* store);

// The ledger at the anchor: its vault copied (or empty), with the anchor's applied ids and stake
// locks (none unless a snapshot carried them).
void reset_staking_vault_from_anchor(StakeLedger& ledger, const StakeAnchor& anchor);

}  // namespace orvane::governance
