// Block production on the node runtime: the production host over a NodeRuntime, and the step the
// main loop awaits with it.
#pragma once

#include <optional>

#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "node/runtime/chain_observer.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// How the runtime follows the canonical tip when a block it produced loses the tie-break.
class ForkSwitch {
 public:
  virtual ~ForkSwitch() = default;
  // Moves the runtime, the engine, the chain state and the views to that tip of the tree.
  virtual void reorg_to_tip(NodeRuntime& runtime, const core::Hash& tip) = 0;
};

// One production step on the runtime (see production_step.h), the applied block shown through
// `views`. A runtime whose store has failed a write does not produce: what it holds is no longer
// what the store holds. Without a switch and views, the runtime's own reorganisation (reorg.h)
// follows a lost tie-break and the block is shown in the RPC views, as the main loop runs it.
std::optional<core::Block> produce_block_step(NodeRuntime& runtime, ForkSwitch& fork_switch,
                                              ChainObserver& views);
std::optional<core::Block> produce_block_step(NodeRuntime& runtime);

}  // namespace orvane::node
