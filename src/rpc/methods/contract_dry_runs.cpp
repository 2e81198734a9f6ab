// The dry runs: a query of a deployed contract and a gas estimate of a call or a deployment. Both
// run contract code that any client sends without paying for it, so each run is held to less
// than a block's contract call gets: the same VM entry points with their memory and stack limits,
// at most kDryRunGasCap gas and kDryRunTimeLimit of wall-clock time, code no larger than a
// deployment may carry, the RPC's bounded module cache, and at most kMaxConcurrentDryRuns of
// them at once. Each runs on a thread of its own, which the connection thread waits for, against
// a private CallStateView; no lock is held while the contract runs, and the locks the main loop
// publishes under are held only for the copies.
#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "core/records/contract.h"
#include "rpc/log.h"
#include "rpc/methods/call_state_view.h"
#include "rpc/methods/contract_params.h"
#include "rpc/methods/contracts.h"
#include "rpc/methods/dry_run_limits.h"
#include "rpc/params.h"
#include "rpc/record_views.h"
#include "vm/sandbox.h"

namespace orvane::rpc {
namespace {

using namespace contract_params;

// The caller: "from" when the key is present (and then it must read), else the contract itself.
ParamResult<core::Address> caller_or(const nlohmann::json& request, const core::Address& fallback) {
  const nlohmann::json* from = member(request, "from");
  if (!from) return fallback;
  return parse_address_param(from);
}

// A copy of the code of the contract at `address`, or -32000 "contract {} not found".
ParamResult<core::Bytes> deployed_code(const RpcState& state, const std::string& address) {
  auto code = state.contract_metas->read([&](const TextMap<core::ContractMeta>& metas) {
    const auto found = metas.find(address);
    return found == metas.end() ? std::optional<core::Bytes>{} : found->second.code;
  });
  if (!code) return refusal(kNodeRefusalCode, fmt::format("contract {} not found", address));
  return std::move(*code);
}

vm::ExecutionOutcome run_call(const RpcState& state, const core::Bytes& code,
                              const vm::CallContext& context) {
  CallStateView view = CallStateView::from_state(state);
  return vm::call_contract_entry(*state.contract_vm, code, context, view);
}

nlohmann::json error_text(const vm::ExecutionOutcome& outcome) {
  return outcome.error ? nlohmann::json(*outcome.error) : nlohmann::json(nullptr);
}

// `run` inside the dry-run gate, or -32000 at once when the gate is full. The run gets a thread
// of its own: the engine keeps the memories and stacks of finished runs for the thread's next
// one, and on a connection thread, which outlives its connection, every thread that ever served
// a dry run would keep a peak of its own. The run's thread takes them with it when it ends, and
// the state's copy and the outcome are gone before the freed heap is handed back.
MethodResult within_dry_run_gate(const std::function<MethodResult()>& run) {
  DryRunGate& gate = dry_run_gate();
  MethodResult answer;
  {
    const std::optional<DryRunGate::Pass> pass = gate.try_enter();
    if (!pass) return refusal(kNodeRefusalCode, std::string(kDryRunsBusyText));
    std::exception_ptr failure;
    std::thread runner([&] {
      try {
        answer = run();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    runner.join();
    // A poisoned view lock, say: the dispatcher's guard answers it as on any other thread.
    if (failure) std::rethrow_exception(failure);
  }
  release_dry_run_memory(gate);
  return answer;
}

}  // namespace

vm::CallContext dry_run_context(const RpcState& state, std::uint64_t gas_limit,
                                const SteadyClock& clock) {
  vm::CallContext context;
  context.block_hash = state.tip_hash->get();
  context.block_height = state.chain_height->get();
  context.block_timestamp = core::system_unix_seconds();
  context.gas_limit = std::min(gas_limit, kDryRunGasCap);
  context.should_stop = stop_after(clock, kDryRunTimeLimit);
  return context;
}

nlohmann::json gas_estimate_response(const vm::ExecutionOutcome& outcome) {
  const std::uint64_t g = outcome.gas_used;
  const std::uint64_t margin = g / 5;
  std::uint64_t suggested = g > std::numeric_limits<std::uint64_t>::max() - margin
                                ? std::numeric_limits<std::uint64_t>::max()
                                : g + margin;
  suggested = std::clamp<std::uint64_t>(suggested, 1, kMaxGasLimit);
  return nlohmann::json{{"error", error_text(outcome)},
                        {"errorCode", outcome.error_code},
                        {"gasUsed", outcome.gas_used},
                        {"success", outcome.success},
                        {"suggestedGasLimit", suggested}};
}

MethodResult query_contract(const RpcState& state, const Params& params) {
  if (params.empty() || !params[0].is_object()) {
    return refusal(kInvalidParamsCode, "Invalid params: expected JSON object { to, ... }");
  }
  const nlohmann::json& request = params[0];
  const auto to = parse_address_param(member(request, "to"));
  if (!to) return std::unexpected(to.error());
  const auto from = caller_or(request, *to);
  if (!from) return std::unexpected(from.error());
  const nlohmann::json* function_value = member(request, "function");
  const std::string function = function_value && function_value->is_string()
                                   ? function_value->get<std::string>()
                                   : std::string("call");
  auto args = parse_hex_param(member(request, "args"), "args");
  if (!args) return std::unexpected(args.error());
  const core::u128 value = parse_amount_param(member(request, "value")).value_or(0);
  std::uint64_t gas_limit = kDefaultGasLimit;
  if (const auto limit = non_negative_integer(member(request, "gasLimit"))) {
    if (*limit == 0 || *limit > kDryRunGasCap) {
      return refusal(kInvalidParamsCode, fmt::format("gasLimit must be in (0, {}]", kDryRunGasCap));
    }
    gas_limit = *limit;
  }

  const std::string to_text = to->to_string();
  const auto code = deployed_code(state, to_text);
  if (!code) return std::unexpected(code.error());
  return within_dry_run_gate([&]() -> MethodResult {
    vm::CallContext context = dry_run_context(state, gas_limit, steady_clock_source());
    context.contract = *to;
    context.caller = *from;
    context.value = core::Amount{value};
    context.input = std::move(*args);
    CallStateView view = CallStateView::from_state(state);
    const vm::ExecutionOutcome outcome =
        vm::run_named_entry(*state.contract_vm, *code, function, context, view);
    rpc_log()->debug("[CONTRACT] query {}::{} success={} gas={}", to_text, function,
                     outcome.success, outcome.gas_used);
    return nlohmann::json{{"error", error_text(outcome)},
                          {"errorCode", outcome.error_code},
                          {"gasRefund", outcome.gas_refund},
                          {"gasUsed", outcome.gas_used},
                          {"logs", contract_call_log_to_json(outcome.logs)},
                          {"returnData", hex_string(outcome.return_data)},
                          {"success", outcome.success}};
  });
}

MethodResult estimate_gas(const RpcState& state, const Params& params) {
  if (params.empty() || !params[0].is_object())
    return refusal(kInvalidParamsCode, "Invalid params: expected JSON object");
  const nlohmann::json& request = params[0];
  // No limit, or one above the cap, runs with the cap: an estimate is asked for to learn the
  // figure, so it gets all that a dry run may use.
  std::uint64_t gas_limit = kDryRunGasCap;
  if (const auto limit = non_negative_integer(member(request, "gasLimit")))
    gas_limit = std::min(*limit, kDryRunGasCap);
  const core::u128 value = parse_amount_param(member(request, "value")).value_or(0);

  if (const nlohmann::json* code_value = member(request, "code")) {
    const auto from = parse_address_param(member(request, "from"));
    if (!from) return std::unexpected(from.error());
    if (!code_value->is_string()) return refusal(kInvalidParamsCode, "code must be a hex string");
    // A block never runs a deployment of larger code, so neither does its estimate.
    const auto code = parse_contract_code_hex(code_value->get_ref<const std::string&>());
    if (!code) return std::unexpected(code.error());
    auto constructor_args = parse_hex_param(member(request, "constructorArgs"), "constructorArgs");
    if (!constructor_args) return std::unexpected(constructor_args.error());
    const std::uint64_t nonce = state.contract_metas->read(
        [](const TextMap<core::ContractMeta>& metas) { return std::uint64_t{metas.size()}; });
    return within_dry_run_gate([&]() -> MethodResult {
      vm::CallContext context = dry_run_context(state, gas_limit, steady_clock_source());
      context.value = core::Amount{value};
      context.contract = core::derive_contract_address(*from, nonce);
      context.caller = *from;
      context.input = std::move(*constructor_args);
      CallStateView view = CallStateView::from_state(state);
      return gas_estimate_response(
          vm::deploy_contract_entry(*state.contract_vm, *code, context, view));
    });
  }

  const auto to = parse_address_param(member(request, "to"));
  if (!to) return std::unexpected(to.error());
  const auto from = caller_or(request, *to);
  if (!from) return std::unexpected(from.error());
  auto args = parse_hex_param(member(request, "args"), "args");
  if (!args) return std::unexpected(args.error());
  const auto code = deployed_code(state, to->to_string());
  if (!code) return std::unexpected(code.error());
  return within_dry_run_gate([&]() -> MethodResult {
    vm::CallContext context = dry_run_context(state, gas_limit, steady_clock_source());
    context.value = core::Amount{value};
    context.contract = *to;
    context.caller = *from;
    context.input = std::move(*args);
    return gas_estimate_response(run_call(state, *code, context));
  });
}

}  // namespace orvane::rpc
