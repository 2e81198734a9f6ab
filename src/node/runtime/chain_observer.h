// What the node shows of its chain, and when: the one interface through which the block path, a
// reorganisation and a restore say what changed. The RPC views implement it (rpc_views); a
// runtime of its own, replaying for a reorganisation or a restore, shows nothing (no_views); a
// sync batch gathers what its blocks changed for the batch's end (DeferredViews). Nothing here
// feeds consensus: the block path sets the engine's and the chain state's inputs itself.
#pragma once

#include <cstdint>

namespace orvane::node {

struct NodeRuntime;

class ChainObserver {
 public:
  virtual ~ChainObserver() = default;
  // The tip moved: the chain height and the registered validators.
  virtual void tip_moved(NodeRuntime& runtime) = 0;
  // The stake ledger or what weighs it changed: the election unit and weights, the vault.
  virtual void staking_changed(NodeRuntime& runtime) = 0;
  // The proposals or the delegations changed.
  virtual void governance_changed(NodeRuntime& runtime) = 0;
  // The chain state changed: the activity statistics, the balance indexes, the state views.
  virtual void state_changed(NodeRuntime& runtime) = 0;
};

// Publishes each change into the runtime's RPC state at once.
ChainObserver& rpc_views();
// Publishes nothing.
ChainObserver& no_views();

// What the blocks of a sync batch changed, published once the batch is durable, as the last of
// them would have published it. The staking views follow every block, as the engine's weights do.
class DeferredViews final : public ChainObserver {
 public:
  void tip_moved(NodeRuntime&) override { due_ = true; }
  void staking_changed(NodeRuntime& runtime) override;
  void governance_changed(NodeRuntime&) override { governance_changed_ = true; }
  void state_changed(NodeRuntime&) override { due_ = true; }
  // Whether a block was applied since the last publish.
  bool due() const { return due_; }
  // Nothing when no block was applied.
  void publish(NodeRuntime& runtime);

 private:
  bool due_ = false;
  bool governance_changed_ = false;
};

}  // namespace orvane::node
