#include "node/runtime/detail/chain_extension.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "governance/governance_transactions.h"
#include "governance/ledger_store.h"
#include "governance/proposal_settlement.h"
#include "governance/supply.h"
#include "node/runtime/block_checks.h"
#include "node/runtime/detail/log.h"
#include "node/runtime/mempool.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/stake_upkeep.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"

namespace orvane::node::detail {

namespace {

bool carries_withdrawal(const core::Block& block) {
  return std::any_of(block.transactions.begin(), block.transactions.end(), [](const auto& tx) {
    return tx.tx_type.template is<core::TransactionType::TreasuryWithdraw>();
  });
}

bool is_locked_reward(const core::Bytes& lock_data) {
  return std::equal(lock_data.begin(), lock_data.end(), core::ORVANE_LOCKED_REWARD.begin(),
                    core::ORVANE_LOCKED_REWARD.end());
}

// The governance steps of an applied block: the ledger is saved and its views republished when
// a proposal or delegation changed or the block pays out of the treasury.
void apply_governance(NodeRuntime& runtime, const core::Block& block,
                      const core::DroppedSet& dropped, Views views) {
  const storage::ChainState* state = runtime.chain_state ? &*runtime.chain_state : nullptr;
  const governance::StakingVault& vault = runtime.stake_ledger.vault;
  const std::vector<core::Hash> changed = governance::apply_governance_transactions(
      runtime.governance, block, dropped,
      governance::available_balance_lookup(state, runtime.rewards),
      [&vault](const core::Address& address) { return vault.ve_weight_of(address); });
  const std::vector<core::Hash> settled = governance::finalize_proposals(
      runtime.governance, block.header.height,
      [state] { return state != nullptr ? governance::circulating_supply(*state) : 0; });
  if (changed.empty() && settled.empty() && !carries_withdrawal(block)) return;

  for (const core::Transaction& tx : block.transactions) {
    const auto* withdraw = tx.tx_type.get_if<core::TransactionType::TreasuryWithdraw>();
    if (withdraw == nullptr) continue;
    auto found = runtime.governance.proposals.find(withdraw->payload);
    if (found != runtime.governance.proposals.end() &&
        found->second.status == governance::ProposalStatus::Passed) {
      found->second.status = governance::ProposalStatus::Executed;
    }
  }
  governance::save_governance_ledger(runtime.governance,
                                     runtime.store ? &*runtime.store : nullptr);
  publish_rpc_views(runtime);
  if (views == Views::publish) publish_governance_views(runtime);
}

void credit_locked_rewards(NodeRuntime& runtime, const core::Block& block) {
  for (const core::Transaction& tx : block.transactions) {
    for (const core::TxOutput& output : tx.outputs) {
      if (!is_locked_reward(output.lock_data)) continue;
      core::u128& locked = runtime.rewards.locked_rewards[output.recipient];
      locked = core::saturating_add(locked, output.amount.value);
    }
  }
}

void publish_tip(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  runtime.rpc->set_chain_height(runtime.height);
  rpc::ValidatorList validators;
  for (const consensus::Participant& p : runtime.consensus.registered_validators()) {
    validators.emplace_back(p.address.to_string(), p.weight);
  }
  runtime.rpc->set_validators(std::move(validators));
  runtime.rpc->set_banned_validators({});
}

}  // namespace

Extension extend_tip(NodeRuntime& runtime, const core::Block& block, Views views) {
  const auto log = runtime_log();
  const core::BlockHeader& header = block.header;
  const std::uint64_t height = header.height;

  if (!runtime.consensus.verify_header_leader(header, header.proposer, header.vrf_proof, height,
                                              header.timestamp)) {
    log->warn("Rejected received block #{}: failed POZ leader-election", height);
    return Extension::leader_refused;
  }
  if (!check_block_treasury_withdrawals(runtime, block)) {
    log->warn("Block #{} rejected: invalid treasury withdrawal", height);
    return Extension::treasury_refused;
  }
  if (!check_block_dividend(runtime, block)) {
    log->warn("Block #{} rejected: invalid dividend distribution", height);
    return Extension::dividend_refused;
  }

  // What a rebuild from genesis replays on: the engine before the chain's first block.
  if (runtime.height == 0 && !runtime.genesis_consensus) {
    runtime.genesis_consensus = runtime.consensus.clone();
  }
  consensus::ConsensusEngine backup = runtime.consensus.clone();
  std::optional<core::Result<storage::BlockCommitOutcome>> stored;
  const consensus::BlockCommit commit = [&]() -> core::Result<core::DroppedSet> {
    if (!runtime.chain_state) return core::DroppedSet{};
    stored = runtime.chain_state->apply_block(block);
    if (!*stored) return core::fail(stored->error());
    return (*stored)->dropped;
  };
  core::Result<void> verdict;
  try {
    verdict = runtime.consensus.validate_and_apply_block(block, commit, runtime.clock);
  } catch (...) {
    runtime.consensus = std::move(backup);
    log->warn("Refused to apply block #{}: consensus process_block panicked", height);
    return Extension::consensus_refused;
  }
  if (stored && !*stored) {
    runtime.consensus = std::move(backup);
    if (stored->error().kind() == core::ErrorKind::StorageError) {
      runtime.note_store_failure(fmt::format("Block #{}", height), stored->error());
    }
    log->warn("Block #{} rejected: state.apply_block failed", height);
    return Extension::state_refused;
  }
  if (!verdict) {
    runtime.consensus = std::move(backup);
    log->warn("Refused to apply block #{}: consensus rejected it: {}", height, verdict.error());
    return Extension::consensus_refused;
  }

  core::DroppedSet dropped;
  if (stored) {
    const storage::BlockCommitOutcome& outcome = **stored;
    log->debug("Extended chain with network block #{} (state root: 0x{})", outcome.height,
               core::to_hex(outcome.state_root.bytes));
    runtime.rewards.burned_total =
        core::saturating_add(runtime.rewards.burned_total, outcome.gas_burned.value);
    dropped = outcome.dropped;
  }

  runtime.height = height;
  runtime.tip_hash = header.hash();
  publish_tip(runtime);
  remove_included_transactions(runtime, block.transactions);
  apply_governance(runtime, block, dropped, views);
  update_stake_ledger_after_block(runtime, block, dropped);
  credit_locked_rewards(runtime, block);
  drop_invalid_entries(runtime);
  if (views == Views::publish) {
    refresh_activity_stats(runtime);
    refresh_balance_indexes(runtime);
    publish_state_views(runtime);
  }
  return Extension::applied;
}

void checkpoint_ledgers(NodeRuntime& runtime) {
  runtime.ledger_checkpoints.push_back(LedgerCheckpoint{runtime.tip_hash, runtime.consensus.clone(),
                                                        runtime.governance, runtime.rewards,
                                                        runtime.stake_ledger});
  while (runtime.ledger_checkpoints.size() > kLedgerCheckpoints) {
    runtime.ledger_checkpoints.pop_front();
  }
}

}  // namespace orvane::node::detail
