#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/crypto/sha256.h"
#include "vm/host_functions.h"
#include "vm/detail/run.h"
#include "vm/state_journal.h"

namespace orvane::vm {

Engine build_engine() {
  Engine engine;
  if (auto registered = register_host_functions(engine.host_linker); !registered) {
    std::fprintf(stderr, "fatal: host linker setup failed: %s\n", registered.error().message.c_str());
    std::abort();
  }
  return engine;
}

Result<wasm::ModuleHandle> Sandbox::compile_cached(core::ByteSpan code) {
  const core::Hash key = core::sha256(code);
  {
    std::lock_guard lock(mutex_);
    if (auto it = modules_.find(key); it != modules_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->module;
    }
  }
  auto compiled = wasm::compile(code);
  if (!compiled) return std::unexpected(SandboxError::fault("invalid wasm module: " + compiled.error().message));
  const std::size_t bytes = wasm::compiled_size(**compiled);
  if (bytes > cache_limit_) return *compiled;

  std::lock_guard lock(mutex_);
  if (auto it = modules_.find(key); it != modules_.end()) {
    cached_bytes_ -= it->second->bytes;
    recent_.erase(it->second);
    modules_.erase(it);
  }
  while (cached_bytes_ + bytes > cache_limit_) {
    cached_bytes_ -= recent_.back().bytes;
    modules_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front(Entry{key, *compiled, bytes});
  modules_.emplace(key, recent_.begin());
  cached_bytes_ += bytes;
  return *compiled;
}

std::size_t Sandbox::cached_modules() const {
  std::lock_guard lock(mutex_);
  return modules_.size();
}

std::size_t Sandbox::cached_bytes() const {
  std::lock_guard lock(mutex_);
  return cached_bytes_;
}

ContractVm new_vm() { return ContractVm{std::make_shared<Sandbox>(build_engine()), GasSchedule{}}; }

Result<void> validate_module(const ContractVm& vm, core::ByteSpan code) {
  auto module = vm.sandbox->compile_cached(code);
  if (!module) return std::unexpected(std::move(module.error()));
  return {};
}

ExecutionOutcome call_contract_entry(const ContractVm& vm, core::ByteSpan code, const CallContext& context,
                                     ContractStateAccess& state) {
  return detail::execute(vm, code, "call", call_intrinsic_cost(vm.schedule, context.input.size()), context, state);
}

ExecutionOutcome deploy_contract_entry(const ContractVm& vm, core::ByteSpan code, const CallContext& context,
                                       ContractStateAccess& state) {
  return detail::execute(vm, code, "deploy", deploy_intrinsic_cost(vm.schedule, code.size(), context.input.size()),
                         context, state);
}

namespace detail {
namespace {

// The two signatures an entry export may have, built once rather than on every run.
const wasm::FuncType& status_entry_type() {
  static const wasm::FuncType type{{}, {wasm::ValType::I32}};
  return type;
}
const wasm::FuncType& plain_entry_type() {
  static const wasm::FuncType type{};
  return type;
}

ExecutionOutcome setup_failure(std::string text) {
  ExecutionOutcome outcome;
  outcome.error = std::move(text);
  outcome.error_code = kCodeFault;
  return outcome;
}

}  // namespace

ExecutionOutcome execute(const ContractVm& vm, core::ByteSpan code, std::string_view entry, std::uint64_t intrinsic,
                         const CallContext& context, ContractStateAccess& state) {
  if (context.gas_limit <= intrinsic) {
    ExecutionOutcome outcome;
    outcome.error = fmt::format("out of gas: intrinsic cost {} exceeds the {} gas limit", intrinsic, context.gas_limit);
    outcome.error_code = kCodeOutOfGas;
    outcome.gas_used = context.gas_limit;
    return outcome;
  }
  StateJournal journal(state);
  HostState host = new_host_state(journal, context.contract, context.caller, context.gas_limit - intrinsic);
  host.value = context.value;
  copy_block_fields(host, context);
  host.input = context.input;
  host.schedule = vm.schedule;
  host.sandbox = vm.sandbox;
  ExecutionOutcome outcome = run_entry(vm.sandbox, code, entry, host);
  if (!outcome.success) journal.rollback_to(0);
  outcome.gas_used = std::min(context.gas_limit, saturating_add(intrinsic, outcome.gas_used));
  return outcome;
}

ExecutionOutcome run_entry(const std::shared_ptr<Sandbox>& sandbox, core::ByteSpan code, std::string_view entry,
                           HostState& host) {
  auto module = sandbox->compile_cached(code);
  // The outcome shows the compile failure's text alone, without the "vm fault: " of a run's fault.
  if (!module) return setup_failure(std::move(module.error().text));
  // Setting the fuel cannot be refused by this engine, so "fuel initialisation failed" has no
  // path here.
  wasm::Store store{std::any(&host)};
  store.set_limits(host.limits);
  store.set_fuel(host.fuel_limit);

  std::optional<wasm::RunError> error;
  std::optional<std::int32_t> status;
  auto instance = sandbox->engine().host_linker.instantiate(store, *module);
  if (!instance) {
    error = std::move(instance.error());
  } else if (wasm::FuncInstance* with_status = (*instance)->get_func(entry, status_entry_type())) {
    auto results = store.call(with_status, {});
    if (results)
      status = (*results)[0].as_i32();
    else
      error = std::move(results.error());
  } else if (wasm::FuncInstance* plain = (*instance)->get_func(entry, plain_entry_type())) {
    auto results = store.call(plain, {});
    if (!results) error = std::move(results.error());
  } else {
    error = wasm::RunError{fmt::format("contract exports no `{}` with signature () -> i32 or () -> ()", entry)};
  }
  return finish_outcome(store, host, error, status);
}

ExecutionOutcome finish_outcome(const wasm::Store& store, HostState& host, const std::optional<wasm::RunError>& error,
                                std::optional<std::int32_t> status) {
  ExecutionOutcome outcome;
  const std::uint64_t fuel_left = store.fuel();
  std::uint64_t fuel_used = host.fuel_limit > fuel_left ? host.fuel_limit - fuel_left : 0;
  outcome.return_data = std::move(host.return_data);
  outcome.logs = std::move(host.logs);
  if (error) {
    if (const SandboxError* raised = sandbox_error_of(*error)) {
      outcome.error = raised->to_string();
      outcome.error_code = raised->error_code();
      if (raised->kind == SandboxError::Kind::OutOfGas) fuel_used = host.fuel_limit;
    } else if (const wasm::Trap* trap = error->trap(); trap && *trap == wasm::Trap::OutOfFuel) {
      outcome.error = "out of gas: fuel exhausted";
      outcome.error_code = kCodeOutOfGas;
      fuel_used = host.fuel_limit;
    } else if (trap) {
      outcome.error = "trap: " + error->to_string();
      outcome.error_code = kCodeFault;
    } else {
      outcome.error = error->to_string();
      outcome.error_code = kCodeFault;
    }
  } else if (status && *status != 0) {
    outcome.error = fmt::format("contract returned status {}", *status);
    outcome.error_code = kCodeRevert;
  } else {
    outcome.success = true;
  }
  outcome.gas_used = fuel_used;
  return outcome;
}

}  // namespace detail
}  // namespace orvane::vm
