// Blocks from peers and sync batches: the checks a received block must pass before it may touch
// fork choice, the orphan pool for blocks that arrive before their parent, and the extension of
// the canonical chain (or the switch to another branch) when the tree's tip moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/block.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

enum class BlockOutcome : std::uint8_t {
  ignored = 0,   // invalid, known, at or below the snapshot anchor, or the tip did not move
  applied = 1,   // the canonical tip moved: extended, or reorganised onto another branch
  orphaned = 2,  // buffered as an orphan, or a block on the way to the new tip was refused
};

struct NetworkBlockResult {
  BlockOutcome outcome = BlockOutcome::ignored;
  std::uint64_t height = 0;  // the runtime's height after the call
  // It failed the checks of a block on its own: its sender misbehaved. A block refused only for
  // being stamped too far ahead of the local clock is not counted: the clock at fault may be ours.
  bool refused = false;
};

// True when the header is signed by the proposer it names (or, above height 0, its own proofs
// hold as a whole, which header_proofs.h then remembers).
bool header_signed_by_proposer(const core::BlockHeader& header);

// The checks a receiving peer runs on a block by itself (basic validity, the whole encoding
// against max_block_size, the contract gas against max_block_gas, the header's leadership proof
// and signature): the refusal's log text, none when the block passes. Every received block, of
// every path to the tip (live, orphan, sync batch, a branch a reorganisation takes), passed them
// before it entered the tree; the producer runs them on its own block before committing it.
std::optional<std::string> received_block_refusal(const core::Block& block,
                                                  const consensus::ConsensusConfig& limits,
                                                  const core::Clock& clock);

// One block from `peer` (empty: the node itself, which no quota limits). The block is borrowed;
// the tree and the orphan pool keep copies.
[[nodiscard]] NetworkBlockResult handle_network_block(NodeRuntime& runtime,
                                                      const core::Block& block,
                                                      std::string_view peer = {});

// A batch of blocks (a peer's sync response, or the blocks submitted over RPC) through
// handle_network_block in order, keeping the empty-batch counter. The blocks go to the store in
// one synced write, at the batch's end, and only then do the RPC views (the chain height among them)
// move, once for the whole batch. True when the height changed.
bool feed_sync_batch(NodeRuntime& runtime, std::vector<core::Block> blocks,
                     std::string_view peer = {});

}  // namespace orvane::node
