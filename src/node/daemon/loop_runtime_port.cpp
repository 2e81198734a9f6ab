// The loop's runtime port over the real NodeRuntime.
#include "node/daemon/detail/loop_runtime_port.h"

#include "consensus/header_proofs.h"
#include "network/log_limiter.h"
#include "node/daemon/logging.h"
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
#include "rpc/rpc_state.h"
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
    if (header_refused(block.header, source)) {
      return LoopBlockResult{LoopBlockResult::Outcome::ignored, runtime_.height, true};
    }
    const NetworkBlockResult result = node::handle_network_block(runtime_, block, source);
    const auto outcome = static_cast<LoopBlockResult::Outcome>(result.outcome);
    return LoopBlockResult{
        outcome,
        outcome == LoopBlockResult::Outcome::orphaned ? block.header.height : result.height,
        result.refused};
  }
  bool feed_sync_batch(std::vector<core::Block> blocks, std::string_view source) override {
    return node::feed_sync_batch(runtime_, std::move(blocks), source);
  }
  bool add_to_mempool(core::Transaction tx) override {
    return node::add_to_mempool(runtime_, std::move(tx)) == MempoolVerdict::Admitted;
  }
  void handle_zelvance_proof(const core::ZelvanceProof& proof) override {
    // A refused proof was logged with its reason, and an accepted one credits nothing: the loop
    // has nothing to do with the verdict.
    (void)node::handle_zelvance_proof(runtime_, proof);
  }
  void drain_rpc_transactions() override { node::drain_rpc_transactions(runtime_); }
  void persist_steps_day_guards() override { node::persist_steps_day_guards(runtime_); }
  LoopEligibility mining_eligibility(std::uint64_t now_unix) override {
    MiningEligibility e = node::mining_eligibility(runtime_, now_unix);
    return LoopEligibility{e.eligible, std::move(e.reason)};
  }
  void announce_validator_registration(const std::string& peer) override {
    node::announce_validator_registration(runtime_, peer);
  }
  void renew_validator_lease() override { node::renew_validator_lease(runtime_); }
  // The outcome stays on the runtime (store_healthy), which the loop reads on its next pass.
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
  // A peer's block whose header proofs fail is refused before it is queued for anything else,
  // with the memory of verdicts the RPC submissions use: a copy of a header refused before, by
  // either path, costs a look-up instead of a signature check. A header that holds is remembered
  // as checked, so the runtime does not check it again. Genesis carries no signature.
  bool header_refused(const core::BlockHeader& header, std::string_view source) {
    if (header.height == 0 || !runtime_.rpc) return false;
    using PeerHeader = rpc::RpcBlockQueue::PeerHeader;
    const PeerHeader verdict =
        runtime_.rpc->pending_blocks->judge_peer_header(header, consensus::header_proofs_hold);
    if (verdict == PeerHeader::kHolds) return false;
    if (verdict == PeerHeader::kRefused) {
      const network::LogLimiter::Verdict logged =
          network::shared_log_limiter().admit("Rejected block header");
      if (logged.suppressed > 0) {
        daemon_log()->warn("{}",
                           network::suppressed_summary("Rejected block header", logged.suppressed));
      }
      if (logged.write) {
        daemon_log()->warn(
            "Rejected block #{} from {}: missing or invalid header signature or leader proof",
            header.height, source);
      }
    }
    return true;
  }

  NodeRuntime& runtime_;
};

}  // namespace

std::unique_ptr<LoopRuntime> make_runtime_port(NodeRuntime& runtime) {
  return std::make_unique<RuntimePort>(runtime);
}

}  // namespace orvane::node::detail
