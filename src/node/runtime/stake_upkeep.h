// The stake ledger against the chain: the reset to the snapshot anchor, the rebuild up to any
// block of the tree (from the newest stake checkpoint on the block's branch, else the anchor,
// checking every replayed dividend), and the per-block update that folds or rebuilds.
//
// A rebuild acts on each replayed block exactly as the chain state did: it folds only the
// transactions the chain state kept, so it needs the dropped set recorded for every block of the
// path (BlockTree::record_dropped, done by whoever applies or replays a block). A block whose set
// was never recorded counts as missing and the rebuild stops there rather than fold refused
// transactions.
#pragma once

#include <cstdint>

#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "governance/stake_ledger.h"
#include "node/runtime/block_tree.h"

namespace orvane::node {

struct NodeRuntime;

// The ledger at the anchor (its vault, or an empty one), no applied ids, no stake locks; returns
// the height it now stands at (the anchor's, 0 without an anchor vault).
std::uint64_t reset_staking_vault_from_anchor(NodeRuntime& runtime);

// Brings the ledger to `target`: true when it now stands there. False, the ledger untouched,
// without a tree or when the target is not in it; false after a warning when blocks are missing
// or a replayed dividend deviates (then, unless verify_only, the ledger is reset to the anchor
// and marked dirty). verify_only folds without writing checkpoints or moving the position; the
// caller keeps and restores the ledger around it.
bool rebuild_stake_ledger(NodeRuntime& runtime, const core::Hash& target, bool verify_only);

// After a block has been applied and stored, when the per-block step could not fold the stake
// ledger: records its dropped set in the tree, folds it into the ledger or rebuilds through it,
// and gives the live chain's share of its slashes (burned total, reporter rewards, offenses with
// the consensus engine). apply_block then sets the consensus inputs by the vault as it stands.
governance::StakeUpdate update_stake_ledger_after_block(NodeRuntime& runtime,
                                                        const core::Block& block,
                                                        const DroppedSet& dropped);

}  // namespace orvane::node
