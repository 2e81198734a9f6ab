/*
 * Brings the stake ledger to a target block by replaying stored blocks from the stored checkpoint,
 * or from the anchor when the checkpoint cannot serve. The starting state replaces the vault, the
 * applied ids and the lock index; then each block has its dividends checked and is folded, batch
 * by batch. Height and tip move only after the last block, so a failed run keeps the old position.
 * A quiet run neither writes to the store nor moves the position.
 */
#include "governance/stake_rebuild.h"

#include <algorithm>
#include <utility>

#include "core/codec/hex.h"
#include "governance/detail/log.h"
#include "governance/stake_checkpoint.h"

namespace orvane::governance {

namespace {

// The height the replay starts after, with the ledger set to what it was there.
std::uint64_t reset_to_start(StakeLedger& ledger, std::uint64_t target_height,
                             const core::Hash& target, const StakeAnchor& anchor,
                             const StakeChainView& chain, const storage::Storage* store) {
  if (auto checkpoint = load_stake_checkpoint(store)) {
    if (checkpoint->version != kStakeCheckpointVersion) {
      runtime_log()->warn("Stake checkpoint version {} != {}; rebuilding ledger from anchor",
                          checkpoint->version, kStakeCheckpointVersion);
    } else if (checkpoint->height > anchor.height && checkpoint->height <= target_height) {
      // Height alone does not settle it: after a branch switch the checkpoint may hold stakes from
      // blocks that the target does not descend from.
      if (chain.on_branch(checkpoint->height, checkpoint->block_hash, target)) {
        // Only the containers are moved from, so the height returned below is still valid.
        ledger.vault = std::move(checkpoint->vault);
        ledger.applied_stake_txs = std::move(checkpoint->applied);
        ledger.stake_lock_index = std::move(checkpoint->stake_locks);
        return checkpoint->height;
      }
      runtime_log()->warn(
          "Stake checkpoint at height {} is not on the canonical branch; rebuilding from anchor {}",
          checkpoint->height, anchor.height);
    }
  }
  reset_staking_vault_from_anchor(ledger, anchor);
  return anchor.height;
}

}  // namespace

void reset_staking_vault_from_anchor(StakeLedger& ledger, const StakeAnchor& anchor) {
  // An anchor without a vault means starting from an empty one. The anchor is copied, so it can
  // serve again.
  ledger.vault = anchor.vault.value_or(StakingVault{});
  ledger.applied_stake_txs = anchor.applied_stake_txs;
  ledger.stake_lock_index = anchor.stake_lock_index;
}

StakeRebuildOutcome rebuild_stake_ledger(StakeLedger& ledger, const core::Hash& target, bool quiet,
                                         const StakeAnchor& anchor, const StakeChainView& chain,
                                         const StakeFoldEnv& env, const storage::Storage* store) {
  StakeRebuildOutcome outcome;
  // A block the chain does not know cannot be reached: the ledger keeps its position, so the
  // next block tries again.
  const std::optional<std::uint64_t> target_height = chain.height_of(target);
  if (!target_height) return outcome;
  const std::uint64_t from = reset_to_start(ledger, *target_height, target, anchor, chain, store);
  outcome.from_height = from;

  const std::uint64_t expected = *target_height > from ? *target_height - from : 0;
  std::uint64_t next = from + 1;
  while (next <= *target_height) {
    // Both ends count: from 7,001 to 7,300 there are 300 blocks left, and the last batch asks for
    // no more than remain.
    const std::uint64_t want = std::min(kStakeReplayBatch, *target_height - next + 1);
    std::vector<StoredStakeBlock> batch = chain.stored_blocks(next, want);
    for (const StoredStakeBlock& stored : batch) {
      const core::Block& block = stored.block;
      // Checked before the fold, because the payouts are compared with the vault as it stood
      // before this block.
      if (!chain.dividend_matches(block, ledger.vault)) {
        runtime_log()->error(
            "Stake ledger fold aborted at block #{}: dividend payouts deviate from the "
            "deterministic distribution ([B-2])",
            block.header.height);
        if (!quiet) {
          // Dirty makes stake_rebuild_needed ask for another rebuild at the next multiple of 16,
          // even if the blocks follow on.
          reset_staking_vault_from_anchor(ledger, anchor);
          ledger.dirty = true;
        }
        return outcome;
      }
      std::vector<SlashOutcome> slashes = fold_stake_ledger(ledger, block, stored.dropped, env);
      if (block.header.height == *target_height) outcome.target_slashes = std::move(slashes);
      if (!quiet) {
        // A refused save does not stop the replay; the first error is kept, so an outcome can be
        // ok and still carry one.
        if (auto saved = save_stake_checkpoint(ledger, block.header, anchor.height, store);
            !saved && !outcome.store_error) {
          outcome.store_error = std::move(saved.error());
        }
      }
      ++outcome.blocks;
    }
    // A short batch means missing blocks. Those that came are already folded, but ok stays false
    // and the position is not moved.
    if (batch.size() < want) {
      runtime_log()->warn(
          "Stake ledger rebuild aborted: {} block(s) available for heights {}..={} (expected {})",
          outcome.blocks, from + 1, *target_height, expected);
      return outcome;
    }
    next += want;
  }

  outcome.ok = true;
  ledger.dirty = false;
  if (!quiet) {
    ledger.height = *target_height;
    ledger.tip = target;
    if (auto removed = remove_obsolete_staking_keys(store); !removed && !outcome.store_error) {
      outcome.store_error = std::move(removed.error());
    }
    runtime_log()->info("Stake ledger rebuilt from height {} to {} ({} block(s)), root 0x{}", from,
                        *target_height, outcome.blocks,
                        core::to_hex(ledger.vault.stake_root().bytes));
  }
  return outcome;
}

}  // namespace orvane::governance
