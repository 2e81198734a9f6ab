/*
 * Keeps ledger snapshots on the runtime in two lists of ascending height, a dense recent one and a
 * sparse deep one. A new checkpoint joins the recent list; when that overflows, its oldest entry
 * moves to the deep list or is discarded, and the deep list then sheds what the tip has left out
 * of reach. Look-ups return pointers into these lists, usable only while the entry stays there.
 */
#include "node/runtime/ledger_checkpoints.h"

#include <cassert>
#include <utility>

namespace orvane::node {

namespace {

// How far below the tip a deep checkpoint stays useful: the deepest fork the tree takes a branch
// from, with room for the tip to move on before the branch wins and for the spacing below the fork.
std::uint64_t deep_reach(const NodeRuntime& runtime) {
  // Without a block tree the default limits stand in.
  const std::uint64_t depth = runtime.block_tree ? runtime.block_tree->limits().max_reorg_depth
                                                 : BlockTreeLimits{}.max_reorg_depth;
  return depth + 2 * kDeepCheckpointInterval;
}

template <class Checkpoints>
const LedgerCheckpoint* find_block(const Checkpoints& checkpoints, const core::Hash& block) {
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    if (it->block == block) return &*it;
  }
  return nullptr;
}

// Relies on ascending heights: walking back from the newest, the first match is also the highest.
template <class Checkpoints>
const LedgerCheckpoint* find_at_or_below(const Checkpoints& checkpoints, std::uint64_t height) {
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    if (it->height <= height) return &*it;
  }
  return nullptr;
}

}  // namespace

static_assert(BlockTreeLimits{}.max_reorg_depth + 2 * kDeepCheckpointInterval <=
                  storage::kKeptBlockPriors,
              "a switch from the deepest checkpoint it may start at undoes only blocks whose "
              "priors the chain state keeps");

bool keeps_ledger_checkpoint(const NodeRuntime& runtime, std::uint64_t height, std::uint64_t tip) {
  // Must come first, as tip - height below would wrap for a height above the tip.
  if (height > tip) return false;
  if (tip - height < kLedgerCheckpoints) return true;
  // The reach is added to the height, not taken from the tip, which would wrap on a chain shorter
  // than the reach.
  return height % kDeepCheckpointInterval == 0 && height + deep_reach(runtime) >= tip;
}

LedgerCheckpoint checkpoint_of_tip(const NodeRuntime& runtime) {
  // A copy, because later blocks go on changing the live ledgers.
  return LedgerCheckpoint{runtime.tip_hash, runtime.height, runtime.ledgers().copy()};
}

void keep_ledger_checkpoint(NodeRuntime& runtime, LedgerCheckpoint checkpoint) {
  const std::uint64_t tip = checkpoint.height;
  // Oldest first: a checkpoint is kept after each block the chain was extended by.
  assert(runtime.ledger_checkpoints.empty() || runtime.ledger_checkpoints.back().height < tip);
  runtime.ledger_checkpoints.push_back(std::move(checkpoint));
  while (runtime.ledger_checkpoints.size() > kLedgerCheckpoints) {
    LedgerCheckpoint& oldest = runtime.ledger_checkpoints.front();
    if (keeps_ledger_checkpoint(runtime, oldest.height, tip)) {
      // Moved out before pop_front destroys the entry `oldest` refers to. Entries leave the recent
      // list lowest first, so the deep list stays ascending too.
      runtime.deep_checkpoints.push_back(std::move(oldest));
    }
    runtime.ledger_checkpoints.pop_front();
  }
  // Stopping at the first kept entry is enough: the heights here are multiples of the interval, so
  // only the reach decides, and later entries are nearer the tip.
  while (!runtime.deep_checkpoints.empty() &&
         !keeps_ledger_checkpoint(runtime, runtime.deep_checkpoints.front().height, tip)) {
    runtime.deep_checkpoints.pop_front();
  }
}

const LedgerCheckpoint* ledger_checkpoint_of(const NodeRuntime& runtime, const core::Hash& block) {
  if (const LedgerCheckpoint* found = find_block(runtime.ledger_checkpoints, block)) return found;
  return find_block(runtime.deep_checkpoints, block);
}

const LedgerCheckpoint* ledger_checkpoint_at_or_below(const NodeRuntime& runtime,
                                                      std::uint64_t height) {
  // Recent checkpoints all stand above the deep ones, so a match here is the highest overall.
  if (const LedgerCheckpoint* found = find_at_or_below(runtime.ledger_checkpoints, height)) {
    return found;
  }
  return find_at_or_below(runtime.deep_checkpoints, height);
}

void drop_ledger_checkpoints_above(NodeRuntime& runtime, std::uint64_t height) {
  // Popping from the back suffices because heights ascend; a checkpoint exactly at `height` stays.
  for (auto* checkpoints : {&runtime.ledger_checkpoints, &runtime.deep_checkpoints}) {
    while (!checkpoints->empty() && checkpoints->back().height > height) checkpoints->pop_back();
  }
}

void clear_ledger_checkpoints(NodeRuntime& runtime) {
  runtime.ledger_checkpoints.clear();
  runtime.deep_checkpoints.clear();
}

}  // namespace orvane::node
