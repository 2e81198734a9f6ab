#include "storage/detail/contract_execution.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include "core/records/contract.h"
#include "core/rules/activity_points.h"
#include "storage/detail/activity_rules.h"
#include "storage/detail/block_priors.h"
#include "storage/detail/chain_state_access.h"
#include "storage/detail/contract_changes.h"
#include "storage/log.h"
#include "vm/sandbox.h"

namespace orvane::storage {

namespace {

// What a kind's run left for settlement: the contract it ran (or upgraded) and the run. A kind
// that could not run at all gives the reason instead, and pays nothing.
struct ContractRun {
  core::Address contract;
  std::uint64_t gas_used = 0;
  std::vector<core::ContractLog> logs;
  RunOutcome outcome = RunOutcome::succeeded;
  std::string message;
};
using RunOrReason = std::expected<ContractRun, RunOutcome>;

RunOutcome outcome_of(const vm::ExecutionOutcome& outcome) {
  if (outcome.success) return RunOutcome::succeeded;
  if (outcome.missing_entry) return RunOutcome::missing_export;
  switch (outcome.error_code) {
    case vm::kCodeOutOfGas: return RunOutcome::out_of_gas;
    case vm::kCodeRevert: return RunOutcome::reverted;
    default: return RunOutcome::fault;
  }
}

ContractRun finished_run(const core::Address& contract, vm::ExecutionOutcome outcome) {
  ContractRun run{contract, outcome.gas_used, std::move(outcome.logs), outcome_of(outcome), {}};
  if (outcome.error) run.message = bounded_run_message(*outcome.error);
  return run;
}

// Every contract run of the node shares one engine and module cache: building the host linker
// and compiling the contract anew for each transaction cost more than most runs themselves.
// No outcome depends on what the cache holds, and the sandbox may be used from several threads.
const vm::ContractVm& contract_vm() {
  static const vm::ContractVm vm = vm::new_vm();
  return vm;
}

vm::CallContext base_context(const core::Transaction& t, const core::Hash& tx_hash,
                             const core::Block& block, const core::Hash& block_hash,
                             core::Amount value) {
  vm::CallContext context;
  context.value = value;
  context.block_hash = block_hash;
  context.tx_hash = tx_hash;
  context.block_height = block.header.height;
  context.block_timestamp = block.header.timestamp;
  context.gas_limit = t.gas_limit;
  if (t.sender) context.caller = *t.sender;
  return context;
}

RunOrReason run_deployment(ChainState& state, const core::Transaction& t,
                           const core::ContractDeployPayload& p, const core::Hash& tx_hash,
                           const core::Block& block, const core::Hash& block_hash) {
  if (!t.sender) return std::unexpected(RunOutcome::no_sender);
  const vm::ContractVm& vm = contract_vm();
  if (!vm::validate_module(vm, p.code)) return std::unexpected(RunOutcome::invalid_module);
  const std::uint64_t nonce = state.contracts.size();
  const core::Address address = core::derive_contract_address(*t.sender, nonce);
  core::ContractMeta meta;
  meta.code_hash = core::contract_code_hash(p.code);
  meta.code = p.code;
  meta.abi = p.abi.value_or(core::Bytes{});
  meta.owner = *t.sender;
  meta.created_height = block.header.height;
  meta.deposit = p.value;
  meta.nonce = nonce;
  detail::note_contract(state, address);
  state.contracts.insert_or_assign(address, std::move(meta));

  vm::CallContext context = base_context(t, tx_hash, block, block_hash, p.value);
  context.contract = address;
  context.input = p.constructor_args;
  ChainStateAccess access(state);
  vm::ExecutionOutcome outcome = vm::deploy_contract_entry(vm, p.code, context, access);
  access.forget_undone_changes();
  // A failed constructor leaves no contract, so its nonce is free for the next deployment.
  if (!outcome.success) {
    detail::note_contract(state, address);
    state.contracts.erase(address);
  }
  return finished_run(address, std::move(outcome));
}

RunOrReason run_call(ChainState& state, const core::Transaction& t,
                     const core::ContractExecPayload& p, const core::Hash& tx_hash,
                     const core::Block& block, const core::Hash& block_hash) {
  if (!t.sender) return std::unexpected(RunOutcome::no_sender);
  auto it = state.contracts.find(p.target);
  if (it == state.contracts.end()) return std::unexpected(RunOutcome::no_contract);
  // A copy: the run must not hold a view into the contract map it can reach through the state.
  const core::Bytes code = it->second.code;
  const vm::ContractVm& vm = contract_vm();
  vm::CallContext context = base_context(t, tx_hash, block, block_hash, p.value);
  context.contract = p.target;
  context.input = p.args;
  ChainStateAccess access(state);
  vm::ExecutionOutcome outcome = vm::call_contract_entry(vm, code, context, access);
  access.forget_undone_changes();
  return finished_run(p.target, std::move(outcome));
}

RunOrReason apply_upgrade(ChainState& state, const core::Transaction& t,
                          const core::ContractUpgradePayload& p) {
  if (!t.sender) return std::unexpected(RunOutcome::no_sender);
  auto it = state.contracts.find(p.target);
  if (it == state.contracts.end()) return std::unexpected(RunOutcome::no_contract);
  if (it->second.owner != *t.sender) return std::unexpected(RunOutcome::not_owner);
  if (!vm::validate_module(contract_vm(), p.code))
    return std::unexpected(RunOutcome::invalid_module);
  detail::note_contract(state, p.target);
  core::ContractMeta& meta = it->second;
  meta.code_hash = core::contract_code_hash(p.code);
  meta.code = p.code;
  if (p.abi) meta.abi = *p.abi;
  // Nothing runs, so the whole limit is what the upgrade pays for.
  return ContractRun{p.target, t.gas_limit, {}, RunOutcome::succeeded, {}};
}

// Pays the fee for `gas_used` from the sender: half (rounded down) burned, the rest to the
// proposer, as far as the sender's balance covers it. Gives the amount actually burned.
core::u128 settle_gas(ChainState& state, const core::Transaction& t, const core::Address& sender,
                      std::uint64_t gas_used, const core::Address& proposer) {
  const core::u128 fee = core::saturating_mul(gas_used, t.gas_price);
  const core::u128 charge = std::min(fee, state.balance(sender).value);
  const core::u128 burned = charge / 2;
  const core::u128 proposer_share = charge - burned;
  std::vector<Payment> payments;
  if (burned > 0) payments.emplace_back(core::gas_burn_address(), core::Amount{burned});
  if (charge > 0) payments.emplace_back(proposer, core::Amount{proposer_share});
  if (payments.empty()) return 0;
  if (auto paid = transfer_from_outputs(state, sender, payments); !paid) {
    state_log()->warn("contract gas settlement failed: {}", paid.error().message());
    // Nothing moved, so nothing was burned: no record, and no share of the block's burn.
    return 0;
  }
  return burned;
}

}  // namespace

ContractTxResult execute_contract_transactions(ChainState& state, const core::Transaction& t,
                                               const core::Block& block,
                                               const core::Address& proposer) {
  const core::Hash tx_hash = t.hash();
  const std::uint64_t h = block.header.height;
  state.current_contract_tx = tx_hash;
  state.contract_output_counter = 0;
  const core::Hash block_hash = block.header.hash();

  // Only the three contract kinds reach here from a block; any other kind does nothing.
  RunOrReason run = std::unexpected(RunOutcome::not_applied);
  if (const auto* deployment = t.tx_type.get_if<core::TransactionType::ContractDeployment>()) {
    run = run_deployment(state, t, *deployment->payload, tx_hash, block, block_hash);
  } else if (const auto* execution = t.tx_type.get_if<core::TransactionType::ContractExecution>()) {
    run = run_call(state, t, *execution->payload, tx_hash, block, block_hash);
  } else if (const auto* upgrading = t.tx_type.get_if<core::TransactionType::ContractUpgrade>()) {
    run = apply_upgrade(state, t, *upgrading->payload);
  }
  if (!run) return ContractTxResult{core::Amount{}, run.error(), {}};

  core::u128 burned = 0;
  if (run->contract != core::system_contract_address()) {
    burned = settle_gas(state, t, *t.sender, run->gas_used, proposer);
    if (burned > 0) {
      detail::add_gas_burn_record(state, GasBurnRecord{tx_hash, core::Amount{burned}, h},
                                  kMaxGasBurnRecords);
    }
  }

  // The credits read the logs as the run made them (each with the contract that emitted it), so
  // they come first; the logs then move into the kept list, never held twice.
  if (state.activity_contract && *state.activity_contract == run->contract && !run->logs.empty()) {
    credit_activity_events(state, *t.sender, run->logs, day_index(h));
  }
  for (core::ContractLog& log : run->logs) {
    log.contract = run->contract;
    log.block_height = h;
    detail::add_contract_log(state, std::move(log), kMaxContractLogs);
  }
  return ContractTxResult{core::Amount{burned}, run->outcome, std::move(run->message)};
}

void credit_activity_events(ChainState& state, const core::Address& sender,
                            const std::vector<core::ContractLog>& logs, std::uint64_t day) {
  if (!state.activity_contract) return;
  const core::ByteSpan topic(reinterpret_cast<const std::uint8_t*>(kActivityEventTopic.data()),
                             kActivityEventTopic.size());
  for (const core::ContractLog& log : logs) {
    if (log.contract != *state.activity_contract) continue;
    if (log.topics.empty() || !std::ranges::equal(log.topics.front(), topic)) continue;
    if (log.data.empty() || log.data.front() > static_cast<std::uint8_t>(core::ActivityKind::Stake))
      continue;
    const auto kind = static_cast<core::ActivityKind>(log.data.front());
    const core::ActivityActionKey key{sender, day, log.data.front()};
    detail::note_action_count(state, key);
    std::uint64_t& count = state.activity_action_counts[key];
    if (count < UINT64_MAX) ++count;
    if (count <= activity_daily_cap(kind)) {
      detail::note_ledger_entry(state, sender);
      state.activity_ledger.credit(sender, core::activity_points(kind, 1), day);
    }
  }
}

}  // namespace orvane::storage
