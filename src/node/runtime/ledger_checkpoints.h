// The ledgers besides the chain state as they stood right after blocks of the applied chain: where
// a reorganisation's replay starts, so that a switch costs the blocks it switches and not the chain
// below them. Every one of the latest kLedgerCheckpoints blocks has one; below those, every
// kDeepCheckpointInterval-th height down to the deepest fork the block tree takes a branch from,
// so a switch to any branch fork choice may pick starts at most that many blocks below its fork.
// They live in memory only: the start-up replay of the stored chain, which runs every block through
// the per-block step anyway, leaves the same ones a running node holds.
#pragma once

#include <cstdint>

#include "core/crypto/hash.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// Whether a runtime whose tip stands at `tip` keeps the checkpoint after the block at `height`.
bool keeps_ledger_checkpoint(const NodeRuntime& runtime, std::uint64_t height, std::uint64_t tip);

// The ledgers as they stand after the runtime's tip block.
LedgerCheckpoint checkpoint_of_tip(const NodeRuntime& runtime);

// Files a checkpoint above every one kept (the tip's, as the chain is extended or replayed), and
// lets go of those a runtime at its height no longer keeps.
void keep_ledger_checkpoint(NodeRuntime& runtime, LedgerCheckpoint checkpoint);

// The checkpoint after that block; null when none is kept.
const LedgerCheckpoint* ledger_checkpoint_of(const NodeRuntime& runtime, const core::Hash& block);
// The highest checkpoint at or below `height`; null when none is kept.
const LedgerCheckpoint* ledger_checkpoint_at_or_below(const NodeRuntime& runtime,
                                                      std::uint64_t height);

// Drops the checkpoints above `height`: blocks a reorganisation abandons or replays anew.
void drop_ledger_checkpoints_above(NodeRuntime& runtime, std::uint64_t height);
void clear_ledger_checkpoints(NodeRuntime& runtime);

}  // namespace orvane::node
