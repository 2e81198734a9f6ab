/*
 * Turns notices of chain changes into RPC view updates: at once, not at all, or gathered until a
 * publish call. The immediate and silent observers hold no state, so one static instance of each
 * serves every caller, while a deferred observer keeps its own flags.
 */
#include "node/runtime/chain_observer.h"

#include "node/runtime/node_runtime.h"
#include "node/runtime/views.h"

namespace orvane::node {

namespace {

class RpcViews final : public ChainObserver {
 public:
  void tip_moved(NodeRuntime& runtime) override { publish_tip(runtime); }
  void staking_changed(NodeRuntime& runtime) override { publish_staking_views(runtime); }
  void governance_changed(NodeRuntime& runtime) override { publish_governance_views(runtime); }
  void state_changed(NodeRuntime& runtime) override {
    refresh_activity_stats(runtime);
    refresh_balance_indexes(runtime);
    publish_state_views(runtime);
  }
};

class NoViews final : public ChainObserver {
 public:
  void tip_moved(NodeRuntime&) override {}
  void staking_changed(NodeRuntime&) override {}
  void governance_changed(NodeRuntime&) override {}
  void state_changed(NodeRuntime&) override {}
};

}  // namespace

ChainObserver& rpc_views() {
  static RpcViews views;
  return views;
}

ChainObserver& no_views() {
  static NoViews views;
  return views;
}

void DeferredViews::staking_changed(NodeRuntime& runtime) { publish_staking_views(runtime); }

void DeferredViews::publish(NodeRuntime& runtime) {
  // A governance change alone does not make a publish due: its flag stays set until a tip or state
  // change has also been noted.
  if (!due_) return;
  ChainObserver& views = rpc_views();
  views.tip_moved(runtime);
  if (governance_changed_) views.governance_changed(runtime);
  views.state_changed(runtime);
  // Cleared last, so an exception from a view above leaves the changes pending.
  due_ = false;
  governance_changed_ = false;
}

}  // namespace orvane::node
