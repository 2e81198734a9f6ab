/*
 * Runs one production step against a live NodeRuntime by answering what the step asks through
 * ProductionHost. The one-argument entry supplies the runtime's own fork switch and the RPC views;
 * the three-argument one turns away a runtime with a store fault, then makes a host for this step
 * alone and hands it on. The host keeps references, not copies, so what the step changes through
 * it, such as counters, rewards and the mempool, changes the runtime at once. Where the runtime
 * has no network, RPC state, chain state, block tree or signing secret, the host gives a neutral
 * answer instead of failing.
 */
#include "node/production/runtime_host.h"

#include <iterator>
#include <utility>

#include "governance/dividends.h"
#include "governance/treasury.h"
#include "node/production/detail/log.h"
#include "node/production/production_host.h"
#include "node/production/production_step.h"
#include "node/runtime/block_apply.h"
#include "node/runtime/block_checks.h"
#include "node/runtime/chain_observer.h"
#include "node/runtime/clock_check.h"
#include "node/runtime/network_port.h"
#include "node/runtime/views.h"
#include "node/runtime/mempool.h"
#include "node/runtime/network_blocks.h"
#include "node/runtime/reorg.h"
#include "node/runtime/reward_unlocks.h"
#include "rpc/rpc_state.h"
#include "storage/admission.h"

namespace orvane::node {

namespace {

class RuntimeHost final : public ProductionHost {
 public:
  RuntimeHost(NodeRuntime& runtime, ForkSwitch& fork_switch, ChainObserver& views)
      : runtime_(runtime), fork_switch_(fork_switch), views_(views) {}

  core::Clock clock() override { return runtime_.clock; }
  std::uint64_t chain_height() override { return runtime_.height; }
  std::uint64_t production_gate_height() override { return runtime_.production_gate_height; }
  std::optional<std::uint64_t> network_best_height() override {
    if (!runtime_.network) return std::nullopt;
    return runtime_.backed_peer_height;
  }
  bool has_peers() override { return runtime_.has_peers; }
  std::uint64_t clock_setback() override { return production_clock_setback(runtime_); }
  consensus::ConsensusEngine& engine() override { return runtime_.consensus; }

  std::vector<std::string> live_app_miners() override {
    // An empty list makes build_coinbase use the split without app miners.
    if (!runtime_.rpc) return {};
    return runtime_.rpc->paid_app_miners(runtime_.clock());
  }
  CoinbaseRecipients coinbase_recipients() override {
    return {runtime_.miner_address, runtime_.treasury_address, runtime_.team_address};
  }
  std::optional<core::Transaction> build_dividend_distribution(std::uint64_t height) override {
    const auto payouts = [this](std::uint64_t at, core::u128 vault) {
      return compute_dividend_payouts(runtime_, at, vault);
    };
    return governance::build_dividend_distribution(state(), runtime_.epoch_blocks, height, payouts,
                                                   runtime_.clock);
  }
  std::vector<core::Transaction> build_reward_unlocks() override {
    // The node:: prefix is needed here and in the other methods that share a free function's name:
    // without it the lookup stops at the member, which hides the function.
    unlocks_ = node::build_reward_unlocks(runtime_);
    return unlocks_.transactions;
  }
  // Edits through this reference change only memory; persist_unlocked_rewards() has to follow for
  // them to be stored.
  core::AddressAmountMap& unlocked_rewards() override { return runtime_.rewards.unlocked_rewards; }
  void persist_unlocked_rewards() override { node::persist_unlocked_rewards(runtime_); }
  std::vector<PendingTransaction> take_mempool() override {
    std::vector<MempoolEntry> entries = runtime_.mempool.take_all();
    std::vector<PendingTransaction> taken;
    taken.reserve(entries.size());
    for (MempoolEntry& entry : entries) {
      // The received height travels with the transaction so that a return keeps its age, by which
      // suspects_of_failed_block picks the newest.
      taken.push_back({std::move(entry.tx), entry.received_height});
    }
    return taken;
  }
  void return_to_mempool(std::vector<PendingTransaction> entries) override {
    std::vector<MempoolEntry> returned;
    returned.reserve(entries.size());
    for (PendingTransaction& entry : entries) {
      // Taken before the move: inside the braces below, the hash would come after
      // std::move(entry.tx) and be that of a moved-from transaction.
      const core::Hash hash = entry.tx.hash();
      returned.push_back({std::move(entry.tx), entry.received_height, hash});
    }
    // What the block just applied may have made some of them invalid.
    return_entries(runtime_, std::move(returned));
  }
  bool in_canonical_chain(const core::Hash& tx_hash) override {
    const storage::ChainState* cs = state();
    if (cs == nullptr) return false;
    if (cs->seen_txs.contains(tx_hash)) return true;
    // An applied transaction with inputs left its outputs behind until all of them are spent
    // (their entries then leave the map); a copy of one whose outputs are all spent has its
    // inputs spent too, which the checks of any admission refuse.
    const auto first = cs->utxos.lower_bound({tx_hash, 0});
    // Keys sort by hash, then output index, so the bound lands on the first output left. With
    // outputs 0 and 1 spent and 2 unspent it finds index 2, which a lookup of index 0 would miss.
    return first != cs->utxos.end() && first->first.first == tx_hash;
  }
  core::u128 treasury_balance() override {
    return state() != nullptr ? governance::treasury_balance(*state()) : 0;
  }
  // `treasury` is the caller's running value, not treasury_balance(): select_transactions lowers
  // it after each accepted withdrawal, and reading the balance here would let several withdrawals
  // count on the same coins.
  core::Result<governance::TreasuryWithdrawal> validate_treasury_withdrawal(
      const core::Transaction& tx, std::uint64_t height, core::u128 treasury) override {
    static const storage::UtxoMap kNoOutputs;
    return governance::validate_treasury_withdrawal(
        runtime_.governance, tx, height, treasury,
        state() != nullptr ? state()->utxos : kNoOutputs);
  }
  std::vector<core::Transaction> build_activity_unlock_payouts(
      std::span<const core::Transaction> block_transactions,
      std::span<const core::Transaction> producer_unlocks) override {
    return node::build_activity_unlock_payouts(runtime_, block_transactions, producer_unlocks);
  }

  core::Hash tip_hash() override { return runtime_.tip_hash; }
  core::Hash state_root() override {
    return state() != nullptr ? state()->state_root : core::Hash{};
  }
  const core::SecretKey* header_signing_secret() override {
    return runtime_.signing_secret ? &*runtime_.signing_secret : nullptr;
  }

  std::optional<std::string> peer_check_refusal(const core::Block& block) override {
    return received_block_refusal(block, runtime_.consensus.config, runtime_.clock);
  }
  BlockApplication apply_block(const core::Block& block, const core::Clock& clock) override {
    return node::apply_block(runtime_, block, Leader::proven, clock, "Block production", views_);
  }
  core::Hash insert_and_select_canonical_tip(const core::Block& block) override {
    // Production runs with a seeded tree; without one the block has nothing to lose against.
    if (!runtime_.block_tree) return block.header.hash();
    // The insert must come first, or the block could not be chosen. A hash other than the block's
    // own means it lost, and reorg_to_tip is there to follow that tip.
    runtime_.block_tree->insert_block(block);
    return runtime_.block_tree->select_canonical_tip();
  }
  void reorg_to_tip(const core::Hash& tip) override { fork_switch_.reorg_to_tip(runtime_, tip); }
  void publish_block(const core::Block& block) override {
    if (runtime_.network) runtime_.network->publish_block(block);
  }
  std::uint64_t& blocks_produced() override { return runtime_.blocks_produced; }
  governance::RewardsTracker& rewards() override { return runtime_.rewards; }
  core::u128& node_rewards_total() override { return runtime_.produced_reward_total; }
  void record_app_miner_statistics(std::span<const std::string> miner_texts,
                                   double reward_coins) override {
    if (!runtime_.rpc) return;
    // reward_coins is one miner's amount and is added whole to each, not divided. The two maps are
    // written one after the other, so a reader in between can see the block counted before the
    // reward.
    runtime_.rpc->app_miner_blocks->write([&](rpc::TextMap<std::uint64_t>& blocks) {
      for (const std::string& text : miner_texts) ++blocks[text];
    });
    runtime_.rpc->app_miner_rewards->write([&](rpc::TextMap<double>& rewards) {
      for (const std::string& text : miner_texts) rewards[text] += reward_coins;
    });
  }

 private:
  // Null while the runtime has no chain state: the treasury balance is then 0, the state root a
  // default hash, and no transaction counts as being in the chain.
  const storage::ChainState* state() const {
    return runtime_.chain_state ? &*runtime_.chain_state : nullptr;
  }

  // All three must outlive the host.
  NodeRuntime& runtime_;
  ForkSwitch& fork_switch_;
  ChainObserver& views_;
  RewardUnlockBatch unlocks_;
};

// The switch the main loop makes: the runtime's own reorganisation.
class RuntimeForkSwitch final : public ForkSwitch {
 public:
  void reorg_to_tip(NodeRuntime& runtime, const core::Hash& tip) override {
    // Whatever the outcome, the step has lost its block and the runtime stands at a tip the
    // reorganisation vouches for: a refused tip left the tree, a store failure is noted on the
    // runtime, and each refusal logged its reason. Nothing is left for production to act on.
    (void)node::reorg_to_tip(runtime, tip);
  }
};

}  // namespace

std::optional<core::Block> produce_block_step(NodeRuntime& runtime, ForkSwitch& fork_switch,
                                              ChainObserver& views) {
  // Checked before a host exists, so a refused step has taken nothing from the runtime;
  // store_fault is read only on this path, where it holds the reason.
  if (!runtime.store_healthy()) {
    detail::production_log()->warn("Skipping block production at height {}: {}", runtime.height + 1,
                                   *runtime.store_fault);
    return std::nullopt;
  }
  RuntimeHost host(runtime, fork_switch, views);
  return produce_block_step(host);
}

std::optional<core::Block> produce_block_step(NodeRuntime& runtime) {
  RuntimeForkSwitch fork_switch;
  return produce_block_step(runtime, fork_switch, rpc_views());
}

}  // namespace orvane::node
