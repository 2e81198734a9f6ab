// The loop's runtime port over the real NodeRuntime.
#include "node/daemon/detail/loop_runtime_port.h"

#include "node/production/runtime_host.h"
#include "node/runtime/chain_anchor.h"
#include "node/runtime/eligibility.h"
#include "node/runtime/mempool.h"
#include "node/runtime/miner_bindings.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/reorg.h"
#include "node/runtime/store_recovery.h"
#include "node/runtime/validator_upkeep.h"
#include "node/runtime/views.h"
#include "storage/block_reads.h"

namespace orvane::node::detail {
namespace {

class RuntimePort final : public LoopRuntime {
 public:
  explicit RuntimePort(NodeRuntime& runtime) : runtime_(runtime) {}

  NodeRuntime& runtime() override { return runtime_; }

  // The runtime reports its own height after the call; for a block it could not connect, the
  // loop needs the block's height, where the missing ancestors end.
  LoopBlockResult handle_network_block(const core::Block& block, std::string_view source) override {
    const NetworkBlockResult result = node::handle_network_block(runtime_, block, source);
    const auto outcome = static_cast<LoopBlockResult::Outcome>(result.outcome);
    return LoopBlockResult{outcome,
                           outcome == LoopBlockResult::Outcome::orphaned ? block.header.height : result.height,
                           result.refused};
  }
  bool feed_sync_batch(std::vector<core::Block> blocks, std::string_view source) override {
    return node::feed_sync_batch(runtime_, std::move(blocks), source);
  }
  void add_to_mempool(core::Transaction tx) override {
    (void)node::add_to_mempool(runtime_, std::move(tx));
  }
  void handle_zelvance_proof(const core::ZelvanceProof& proof) override {
    (void)node::handle_zelvance_proof(runtime_, proof);
  }
  void drain_rpc_transactions() override { node::drain_rpc_transactions(runtime_); }
  void persist_steps_day_guards() override { node::persist_steps_day_guards(runtime_); }
  LoopEligibility mining_eligibility(std::uint64_t now_unix) override {
    MiningEligibility e = node::mining_eligibility(runtime_, now_unix);
    return LoopEligibility{e.eligible, std::move(e.reason)};
  }
  void announce_validator_registration() override {
    node::announce_validator_registration(runtime_);
  }
  void renew_validator_lease() override { node::renew_validator_lease(runtime_); }
  void retry_store_writes() override { (void)node::retry_store_writes(runtime_); }
  std::optional<core::Block> produce_block_step() override {
    return node::produce_block_step(runtime_);
  }
  // The runtime keeps no zelvance task pool or challenge sets yet, so there is nothing to top up.
  void upkeep_task_pools() override {}
  void reset_chain_to_genesis() override { node::reset_chain_to_genesis(runtime_); }
  std::vector<core::Block> blocks_range(std::uint64_t start, std::uint64_t count) override {
    if (!runtime_.chain_state) return {};
    return storage::get_blocks_range(*runtime_.chain_state, start, count);
  }
  void refresh_balance_indexes() override { node::refresh_balance_indexes(runtime_); }
  void persist_miner_bindings() override { node::persist_miner_bindings(runtime_); }

 private:
  NodeRuntime& runtime_;
};

}  // namespace

std::unique_ptr<LoopRuntime> make_runtime_port(NodeRuntime& runtime) {
  return std::make_unique<RuntimePort>(runtime);
}

}  // namespace orvane::node::detail
