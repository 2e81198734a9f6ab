/*
 * Keeps the stake ledger in step with the block tree by folding each new block or by rebuilding
 * along the ancestry of a target block. The governance code does the folding; this code feeds it a
 * view of the tree's blocks and their dropped sets, a judge for slash evidence and the store.
 * After a block, the dropped set is recorded first, then the ledger is updated, and only an update
 * that advanced passes its slashes on to the rewards and the consensus engine. An update that did
 * not advance leaves the ledger marked dirty.
 */
#include "node/runtime/stake_upkeep.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "governance/slash_engine.h"
#include "governance/stake_rebuild.h"
#include "node/runtime/block_checks.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/storage_attach.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"

namespace orvane::node {

namespace {

// The tree's blocks along the target's ancestry, with the dropped sets recorded for them.
class TreeStakeChain final : public governance::StakeChainView {
 public:
  // Walks the ancestry once and indexes it by height, so later lookups need no further walk. The
  // caller must have checked that the runtime has a tree, and both must outlive this view, which
  // keeps references to them.
  TreeStakeChain(const NodeRuntime& runtime, const core::Hash& target)
      : runtime_(runtime), tree_(*runtime.block_tree) {
    for (const core::Hash& hash : tree_.path_between(target)) {
      path_.emplace(tree_.header_of(hash)->height, hash);
    }
  }

  // Answers for any block in the tree, on the target's branch or not; on_branch is the narrower
  // question.
  std::optional<std::uint64_t> height_of(const core::Hash& block) const override {
    const core::BlockHeader* found = tree_.header_of(block);
    if (found == nullptr) return std::nullopt;
    return found->height;
  }

  bool on_branch(std::uint64_t height, const core::Hash& block,
                 const core::Hash& /*target: the path was taken for it*/) const override {
    auto it = path_.find(height);
    return it != path_.end() && it->second == block;
  }

  // Gives the unbroken run from start and stops at the first height it cannot serve, so a result
  // shorter than count tells the caller where blocks are missing.
  std::vector<governance::StoredStakeBlock> stored_blocks(std::uint64_t start,
                                                          std::uint64_t count) const override {
    std::vector<governance::StoredStakeBlock> blocks;
    // Written as a difference because start + count could overflow.
    for (std::uint64_t height = start; height - start < count; ++height) {
      auto it = path_.find(height);
      if (it == path_.end()) break;
      const DroppedSet* dropped = tree_.dropped_of(it->second);
      if (dropped == nullptr) {
        runtime_log()->warn(
            "Block #{} has no recorded dropped set; the stake ledger cannot "
            "replay it",
            height);
        break;
      }
      std::optional<core::Block> body = tree_.load(it->second, stored_body_reader(runtime_));
      if (!body) {
        runtime_log()->warn(
            "Block #{} is no longer in the store; the stake ledger cannot replay it", height);
        break;
      }
      blocks.push_back(governance::StoredStakeBlock{std::move(*body), *dropped});
      // Incrementing past the largest height would wrap to 0, so the loop ends here.
      if (height == UINT64_MAX) break;
    }
    return blocks;
  }

  bool dividend_matches(const core::Block& block,
                        const governance::StakingVault& vault) const override {
    // Blocks below the enforcement height pass unchecked, whatever dividend they carry.
    if (block.header.height < runtime_.dividend_enforce_from_height) return true;
    if (check_dividend_count_over(vault, runtime_.epoch_blocks, block)) return true;
    // Remembered so that rebuild_with_slashes can tell a wrong dividend from missing blocks;
    // mutable because the interface method is const.
    deviated_ = true;
    return false;
  }

  bool deviated() const { return deviated_; }

 private:
  const NodeRuntime& runtime_;
  const BlockTree& tree_;
  std::map<std::uint64_t, core::Hash> path_;
  mutable bool deviated_ = false;
};

// The environment holds bare pointers to the judge and to the live outputs, so both must outlive
// the fold. Without a chain state the outputs are null.
governance::StakeFoldEnv replay_env(const NodeRuntime& runtime,
                                    const governance::SlashEvidenceJudge& judge) {
  governance::StakeFoldEnv env;
  env.utxos = runtime.chain_state ? &runtime.chain_state->utxos : nullptr;
  env.judge = &judge;
  env.delegations = nullptr;  // applying governance transactions keeps the delegations
  return env;
}

// The rebuild with the target block's slashes, none when it failed.
std::optional<std::vector<governance::SlashOutcome>> rebuild_with_slashes(NodeRuntime& runtime,
                                                                          const core::Hash& target,
                                                                          bool verify_only) {
  if (!runtime.block_tree || runtime.block_tree->empty()) return std::nullopt;
  const core::BlockHeader* target_header = runtime.block_tree->header_of(target);
  if (target_header == nullptr) return std::nullopt;
  const std::uint64_t target_height = target_header->height;

  // A checkpoint serves only above the anchor, so a target at or below it has nothing to fold.
  if (target_height <= runtime.stake_anchor.height) {
    // This path returns before the copy of the ledger is made, so the ledger now stands at the
    // anchor.
    const std::uint64_t anchor = reset_staking_vault_from_anchor(runtime);
    runtime_log()->warn("Stake ledger rebuild aborted: no block at anchor height {}", anchor + 1);
    return std::nullopt;
  }

  const TreeStakeChain chain(runtime, target);
  const governance::EngineEvidenceJudge judge(runtime.consensus);
  const storage::Storage* store = runtime.store ? &*runtime.store : nullptr;
  // A rebuild that finds blocks missing leaves the ledger as it found it; only a dividend
  // deviation leaves it at the anchor (and dirty), so that it is not folded further on a
  // distribution the chain should never have carried.
  governance::StakeLedger before = runtime.stake_ledger;
  governance::StakeRebuildOutcome outcome = governance::rebuild_stake_ledger(
      runtime.stake_ledger, target, verify_only, runtime.stake_anchor, chain,
      replay_env(runtime, judge), store);
  // Noted whether or not the rebuild succeeded, since the outcome carries the store error apart
  // from ok.
  if (outcome.store_error) runtime.note_store_failure("Stake ledger rebuild", *outcome.store_error);
  if (outcome.ok) {
    // A verifying run works on a ledger its caller will put back, so nothing is published from it.
    if (!verify_only) {
      set_consensus_inputs(runtime);
      publish_staking_views(runtime);
    }
    return std::move(outcome.target_slashes);
  }
  // The copy goes back when blocks were missing, and after any failed verifying run, even one that
  // met a wrong dividend. Only a real rebuild with a deviation keeps the reset ledger.
  if (!chain.deviated() || verify_only) runtime.stake_ledger = std::move(before);
  return std::nullopt;
}

}  // namespace

std::uint64_t reset_staking_vault_from_anchor(NodeRuntime& runtime) {
  governance::reset_staking_vault_from_anchor(runtime.stake_ledger, runtime.stake_anchor);
  return runtime.stake_anchor.vault ? runtime.stake_anchor.height : 0;
}

// Success is the presence of a result, not its content: a target without slashes gives an empty
// list, which still counts as true.
bool rebuild_stake_ledger(NodeRuntime& runtime, const core::Hash& target, bool verify_only) {
  return rebuild_with_slashes(runtime, target, verify_only).has_value();
}

governance::StakeUpdate update_stake_ledger_after_block(NodeRuntime& runtime,
                                                        const core::Block& block,
                                                        const DroppedSet& dropped) {
  const core::Hash hash = block.header.hash();
  // Must come before the update: if that falls back to a rebuild, stored_blocks looks up this
  // block's set and would stop at the block without it.
  if (runtime.block_tree) runtime.block_tree->record_dropped(hash, dropped);

  const governance::EngineEvidenceJudge judge(runtime.consensus);
  const governance::StakeFoldEnv env = replay_env(runtime, judge);
  const storage::Storage* store = runtime.store ? &*runtime.store : nullptr;
  // Folds directly where it can and otherwise calls the lambda, which rebuilds for real
  // (verify_only false) and hands back the target's slashes.
  governance::StakeUpdate update = governance::update_staking_after_block(
      runtime.stake_ledger, block, dropped, env, store, [&runtime](const core::Hash& target) {
        return rebuild_with_slashes(runtime, target, false);
      });
  if (update.store_error) {
    runtime.note_store_failure("Removing the obsolete staking keys", *update.store_error);
  }
  if (update.advanced) {
    // Done only for an update that advanced, so a block that was not folded credits no reporter
    // and records no offence.
    governance::credit_slash_rewards(update.live_slashes, runtime.rewards.burned_total,
                                     runtime.rewards.unlocked_rewards);
    governance::record_slash_offenses(runtime.consensus, update.live_slashes);
  } else {
    // A dirty ledger also keeps state_checkpoint_due false, so no checkpoint is written from it.
    runtime.stake_ledger.dirty = true;
  }
  return update;
}

}  // namespace orvane::node
