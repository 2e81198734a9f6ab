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

// The engine a first start with this node's configuration holds: its identity and validator set,
// nothing any block wrote (registrations, stake weights, offences, bans, scores, tip).
consensus::ConsensusEngine fresh_start_engine(const NodeRuntime& runtime);

// Skipped on a snapshot node, whose import or restart set up the tree. With stored blocks (or a
// chain state above 0), a new tree rooted at the shared genesis receives the stored blocks up to
// the chain state's height or the first gap, from the lowest height a reorganisation or a stake
// ledger rebuild can reach (a rebuild reaches no block below those whose dropped sets the tree of
// the restore's replay recorded; height 0, or 1 when block 0 is missing, on a chain no longer than
// that reach), and the runtime's tip and height move to its canonical tip; the positions recorded
// as dropped for blocks the tree already held are kept, since the stake ledger cannot fold a
// block without them. So a start reads the same few thousand blocks whatever the chain's length;
// the blocks below stay in the store, which serves them. Otherwise the genesis block is stored and
// applied (a failure is ignored), the tree starts from it alone and the RPC chain height is 0.
void rebuild_chain_anchor(NodeRuntime& runtime);

// Back to genesis for a clean re-sync: afterwards the node holds exactly what a first start on an
// empty store with the same configuration holds. The stored chain, the snapshot column and the
// stored staking, governance and rewards state go in one write; then the chain state is made
// afresh (applied ids and activity maps included), the engine is the one from before the first
// block (identity and validator set, nothing a block wrote), every ledger and the snapshot anchor
// start empty, and the shared genesis is stored and applied with a tree of it alone. So the
// re-download applies every transaction once, as the first download did. A failed write is
// logged and leaves the node on its old chain with every ledger as it was. The views are
// republished; the mempool stays.
void reset_chain_to_genesis(NodeRuntime& runtime);

}  // namespace orvane::node
