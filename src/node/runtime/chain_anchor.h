// The fork-choice tree lives only in memory; these two tie it to the stored chain. The anchor
// rebuild seeds the tree from the stored blocks (or, on a fresh chain, stores the genesis block
// every node shares and starts the tree with it). The reset throws the whole chain away so that
// the node downloads it again from genesis.
#pragma once

#include <cstdint>

#include "node/runtime/node_runtime.h"

namespace orvane::node {

// Stored blocks read per batch while seeding, so memory stays bounded by the batch.
inline constexpr std::uint64_t kAnchorSeedBatchBlocks = 256;

// Skipped on a snapshot node, whose import or restart set up the tree. With stored blocks (or a
// chain state above 0), a new tree rooted at the shared genesis receives every stored block from
// height 0 (1 when block 0 is missing) up to the chain state's height or the first gap, and the
// runtime's tip and height move to its canonical tip; the positions recorded as dropped for
// blocks the tree already held are kept, since the stake ledger cannot fold a block without
// them. Otherwise the genesis block is stored and applied (a failure is ignored), the tree starts
// from it alone and the RPC chain height is 0.
void rebuild_chain_anchor(NodeRuntime& runtime);

// Back to genesis for a clean re-sync: the tree cut back to its root, no orphans, height 0 at
// the genesis hash, the engine's chain position, registrations and stake weights cleared. The
// stored chain goes in one write together with the snapshot column and the stored staking,
// governance and rewards state, and the same ledgers start empty in memory (with the snapshot
// anchor, which a node re-syncing from genesis no longer stands on), so the re-sync counts no
// burn, lock, stake or vote twice. A failed write is logged and leaves the store as it was. The
// views are republished for the empty ledgers; the mempool stays.
void reset_chain_to_genesis(NodeRuntime& runtime);

}  // namespace orvane::node
