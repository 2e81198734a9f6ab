#include "node/runtime/block_step.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/rules/lock_data.h"
#include "governance/governance_transactions.h"
#include "governance/ledger_store.h"
#include "governance/proposal_settlement.h"
#include "governance/slash_engine.h"
#include "governance/stake_checkpoint.h"
#include "governance/supply.h"
#include "node/runtime/node_runtime.h"
#include "storage/contract_runs.h"

namespace orvane::node {

namespace {

using Kind = core::TransactionType;

bool carries_withdrawal(const core::Block& block) {
  return std::any_of(block.transactions.begin(), block.transactions.end(), [](const auto& tx) {
    return tx.tx_type.template is<Kind::TreasuryWithdraw>();
  });
}

// The governance transactions the chain state admitted, the proposals due at the block, and the
// payouts of passed proposals marked executed. Balances and supply are the chain state's after
// the block; vote-escrow weights the vault's at the parent.
bool apply_governance(governance::GovernanceLedger& ledger, const NodeRuntime& runtime,
                      const storage::ChainState* state, const core::Block& block,
                      const core::DroppedSet& dropped) {
  const governance::StakingVault& vault = runtime.stake_ledger.vault;
  const std::vector<core::Hash> changed = governance::apply_governance_transactions(
      ledger, block, dropped, governance::available_balance_lookup(state, runtime.rewards),
      [&vault](const core::Address& address) { return vault.ve_weight_of(address); });
  const std::vector<core::Hash> settled = governance::finalize_proposals(
      ledger, block.header.height,
      [state] { return state != nullptr ? governance::circulating_supply(*state) : 0; });
  const bool withdrawal = carries_withdrawal(block);
  if (changed.empty() && settled.empty() && !withdrawal) return false;
  for (const core::Transaction& tx : block.transactions) {
    const auto* withdraw = tx.tx_type.get_if<Kind::TreasuryWithdraw>();
    if (withdraw == nullptr) continue;
    auto found = ledger.proposals.find(withdraw->payload);
    if (found != ledger.proposals.end() &&
        found->second.status == governance::ProposalStatus::Passed) {
      found->second.status = governance::ProposalStatus::Executed;
    }
  }
  return true;
}

// Whether the stake ledger stands right below the block: at its parent, or still at genesis
// before block 1, and not waiting for a rebuild.
bool stake_ledger_at_parent(const governance::StakeLedger& ledger,
                            const core::BlockHeader& header) {
  if (ledger.dirty || ledger.height + 1 != header.height) return false;
  return ledger.tip == header.parent_hash || (ledger.height == 0 && ledger.tip.is_zero());
}

// What the block's releases take out of the unlocked credits, as the producer built them: each
// admitted RewardUnlock lowers its address's credit by its amount (to nothing at most). The
// payouts of the block's ActivityUnlock requests, which follow those requests in the block, are
// paid out of activity points and take no credit.
// Every locked-reward output the block created (the coinbase's app-miner shares, and any admitted
// transaction's) counts to its recipient, whichever node produced the block.
void credit_locked_rewards(core::AddressAmountMap& locked, const core::Block& block,
                           const core::DroppedSet& dropped) {
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    if (dropped.contains(i)) continue;
    for (const core::TxOutput& output : block.transactions[i].outputs) {
      if (!core::lock_data_is(output.lock_data, core::ORVANE_LOCKED_REWARD)) continue;
      core::u128& sum = locked[output.recipient];
      sum = core::saturating_add(sum, output.amount.value);
    }
  }
}

void charge_reward_unlocks(core::AddressAmountMap& unlocked, const core::Block& block,
                           const core::DroppedSet& dropped) {
  std::set<core::Address> activity_requesters;
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const core::Transaction& tx = block.transactions[i];
    if (const auto* request = tx.tx_type.get_if<Kind::ActivityUnlock>()) {
      activity_requesters.insert(request->payload->address);
      continue;
    }
    const auto* release = tx.tx_type.get_if<Kind::RewardUnlock>();
    if (release == nullptr || dropped.contains(i)) continue;
    const core::RewardUnlockPayload& payload = *release->payload;
    if (activity_requesters.contains(payload.address)) continue;
    auto it = unlocked.find(payload.address);
    if (it == unlocked.end()) continue;
    if (it->second > payload.amount) {
      it->second -= payload.amount;
    } else {
      unlocked.erase(it);
    }
  }
}

}  // namespace

void set_rules_in_force(const NodeRuntime& runtime, storage::ChainState& state,
                        std::uint64_t height) {
  state.set_outstanding_forfeits(runtime.stake_ledger.vault.forfeits_copy());
  state.step_voucher_signers = runtime.consensus.validators_registered_at(height);
}

BlockLedgers derive_block_ledgers(const NodeRuntime& runtime,
                                  const consensus::ConsensusEngine& engine,
                                  const storage::ChainState* state, const core::Block& block,
                                  const storage::BlockCommitOutcome& outcome) {
  const core::DroppedSet& dropped = outcome.dropped;
  BlockLedgers next{
      runtime.governance,   runtime.rewards, runtime.stake_ledger, {}, false, false, false,
      outcome.contract_runs};
  next.governance_changed = apply_governance(next.governance, runtime, state, block, dropped);

  if (stake_ledger_at_parent(runtime.stake_ledger, block.header)) {
    const governance::EngineEvidenceJudge judge(engine);
    governance::StakeFoldEnv env;
    env.utxos = state != nullptr ? &state->utxos : nullptr;
    env.judge = &judge;
    env.delegations = nullptr;  // the governance step keeps the delegations
    next.slashes = governance::fold_stake_ledger(next.stake_ledger, block, dropped, env);
    next.stake_ledger.height = block.header.height;
    next.stake_ledger.tip = block.header.hash();
    next.stake_folded = true;
  }

  governance::RewardsTracker& rewards = next.rewards;
  rewards.burned_total = core::saturating_add(rewards.burned_total, outcome.gas_burned.value);
  // The releases were built against the credits at the parent, so they are charged before the
  // block's own slashes credit their reporters.
  charge_reward_unlocks(rewards.unlocked_rewards, block, dropped);
  credit_locked_rewards(rewards.locked_rewards, block, dropped);
  governance::credit_slash_rewards(next.slashes, rewards.burned_total, rewards.unlocked_rewards);
  next.unlocked_changed = rewards.unlocked_rewards != runtime.rewards.unlocked_rewards;
  return next;
}

core::Result<void> add_contract_runs_record(const core::BlockHeader& header,
                                            const storage::ContractRuns& runs,
                                            const storage::Storage& store,
                                            storage::WriteBatch& batch) {
  if (runs.empty()) return {};
  return storage::add_contract_runs(store, batch, header.hash(), runs);
}

core::Result<void> add_block_ledger_writes(const NodeRuntime& runtime, const BlockLedgers& ledgers,
                                           const core::BlockHeader& header,
                                           const storage::Storage& store,
                                           storage::WriteBatch& batch) {
  if (ledgers.governance_changed) {
    if (auto added = governance::add_governance_ledger(ledgers.governance, store, batch); !added) {
      return added;
    }
  }
  if (ledgers.unlocked_changed) {
    if (auto added =
            governance::add_unlocked_rewards(ledgers.rewards.unlocked_rewards, store, batch);
        !added) {
      return added;
    }
  }
  if (auto added = add_contract_runs_record(header, ledgers.contract_runs, store, batch); !added) {
    return added;
  }
  if (ledgers.stake_folded) {
    if (auto added = governance::add_stake_checkpoint(ledgers.stake_ledger, header,
                                                      runtime.stake_anchor.height, store, batch);
        !added) {
      return core::fail(added.error());
    }
  }
  return {};
}

void adopt_block_ledgers(NodeRuntime& runtime, BlockLedgers ledgers) {
  runtime.governance = std::move(ledgers.governance);
  const std::uint64_t produced_height = runtime.rewards.height;
  runtime.rewards = std::move(ledgers.rewards);
  runtime.rewards.height = produced_height;
  if (ledgers.stake_folded) runtime.stake_ledger = std::move(ledgers.stake_ledger);
  governance::record_slash_offenses(runtime.consensus, ledgers.slashes);
}

void commit_block_with_ledgers(NodeRuntime& runtime, const core::Block& block,
                               BlockCommit& commit) {
  if (!runtime.chain_state) return;
  storage::ChainState& state = *runtime.chain_state;
  set_rules_in_force(runtime, state, block.header.height);
  const storage::ChainState::BesideWrites beside =
      [&](const storage::ChainState& after, const storage::BlockCommitOutcome& outcome,
          storage::WriteBatch& batch) -> core::Result<void> {
    // The engine runs this commit before it registers the block's transactions; the evidence
    // judge reads the registry as the block leaves it.
    consensus::ConsensusEngine engine = runtime.consensus.clone();
    engine.apply_block(block, outcome.dropped, consensus::ConsensusEngine::Proofs::skip);
    commit.ledgers = derive_block_ledgers(runtime, engine, &after, block, outcome);
    if (!after.storage) return {};
    return add_block_ledger_writes(runtime, *commit.ledgers, block.header, *after.storage, batch);
  };
  commit.stored = state.apply_block(block, beside);
  if (!*commit.stored) commit.ledgers.reset();
}

}  // namespace orvane::node
