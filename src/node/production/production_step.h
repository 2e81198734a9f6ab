// The block production step: decides whether this node may produce the next block and, when it
// may, builds, signs, checks, applies, stores and announces it.
#pragma once

#include <optional>

#include "core/records/block.h"
#include "node/production/production_host.h"

namespace orvane::node {

// One step, in a fixed phase order: clock, production gate, behind-network check, block timestamp,
// leadership, coinbase, system transactions, selection, header, then finalisation (the peer's
// checks, the block applied through the node's one block path, the fork-choice tie-break,
// announcement, statistics, the production line).
//
// The block when, and only when, all of it completed. Every other ending after leadership puts
// back what the step took: the unlocked-reward amounts as they were (persisted again), and the
// mempool as it was less what was dropped for good and what the canonical chain now carries; the
// consensus engine is put back to its state before the block whenever the block was not applied.
std::optional<core::Block> produce_block_step(ProductionHost& host);

}  // namespace orvane::node
