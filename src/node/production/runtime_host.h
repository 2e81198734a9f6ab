// Block production on the node runtime: the production host over a NodeRuntime, and the step the
// main loop awaits with it.
#pragma once

#include <optional>

#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// The runtime operations of view publication and reorganisation that production calls.
class RuntimeViews {
 public:
  virtual ~RuntimeViews() = default;
  // The stake root, the validator entries and the contract views.
  virtual void publish_state_views(NodeRuntime& runtime) = 0;
  // The RPC chain view, then the proposals as JSON and the delegation map.
  virtual void publish_governance_views(NodeRuntime& runtime) = 0;
  // Moves the runtime, the engine, the chain state and the views to that tip of the tree.
  virtual void reorg_to_tip(NodeRuntime& runtime, const core::Hash& tip) = 0;
  // The activity and economy statistics, then the balance indexes.
  virtual void refresh_after_production(NodeRuntime& runtime) = 0;
};

// One production step on the runtime (see production_step.h). A runtime whose store has failed a
// write does not produce: what it holds is no longer what the store holds.
std::optional<core::Block> produce_block_step(NodeRuntime& runtime, RuntimeViews& views);

}  // namespace orvane::node
