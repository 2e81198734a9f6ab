// call_contract: a running contract calls the "call" export of another one inside the same run.
// The callee gets a budget out of the caller's fuel and gives back what it leaves; it writes
// through the same journal, and a failed callee is undone back to the checkpoint taken before
// its value transfer. Only argument failures end the caller's run; everything else is a status.

#include "vm/detail/host_call.h"
#include "vm/detail/run.h"

namespace orvane::vm::detail {
namespace {

// Statuses besides the callee's own error codes and the length of its return data.
constexpr std::int32_t kStatusNoCode = -4;
constexpr std::int32_t kStatusTooDeep = -5;
constexpr std::int32_t kStatusReentry = -6;

constexpr std::uint32_t kMaxCallDepth = 4;

}  // namespace

HostResult call_contract(HostCall& c) {
  HostState& host = c.host;
  ORVANE_TRY_ASSIGN(memory, c.memory_then_charge(host.schedule.call_contract_cost));
  ORVANE_TRY_ASSIGN(target, read_guest_address(*memory, c.i32(0)));
  ORVANE_TRY_ASSIGN(input, read_guest_blob(*memory, c.i32(1), c.i32(2), kMaxCallInputBytes));
  core::Amount value;
  if (c.i32(3) >= 0) {
    ORVANE_TRY_ASSIGN(sent, read_guest_amount(*memory, c.i32(3)));
    value = sent;
  }
  const std::int64_t requested_gas = c.i64(4);

  auto refuse = [&](std::int32_t status) -> HostResult {
    host.scratch.clear();
    c.result_i32(status);
    return {};
  };
  if (host.depth >= kMaxCallDepth) return refuse(kStatusTooDeep);
  for (const core::Address& on_path : host.call_stack)
    if (on_path == target) return refuse(kStatusReentry);
  ContractStateAccess& state = *host.state;
  std::optional<core::Bytes> code = state.contract_code(target);
  if (!code) return refuse(kStatusNoCode);

  // A request of 0 or less, or of more than is left, hands over everything that is left.
  const std::uint64_t fuel = c.caller.fuel();
  const std::uint64_t budget =
      requested_gas > 0 && static_cast<std::uint64_t>(requested_gas) <= fuel
          ? static_cast<std::uint64_t>(requested_gas)
          : fuel;
  c.caller.set_fuel(fuel - budget);

  std::vector<core::Address> call_stack = host.call_stack;
  call_stack.push_back(target);
  const std::uint64_t mark = state.checkpoint();
  if (value.value != 0 && !state.transfer(host.contract, target, value)) {
    c.caller.set_fuel(c.caller.fuel() + budget);
    return refuse(kCodeFault);
  }

  HostState callee = new_host_state(state, target, host.contract, budget);
  callee.input = std::move(input);
  callee.value = value;
  copy_block_fields(callee, host);
  callee.schedule = host.schedule;
  callee.sandbox = host.sandbox;
  callee.depth = host.depth + 1;
  callee.call_stack = std::move(call_stack);
  // A dry run's bound holds inside the callee too, and a callee it stopped stops the caller.
  bool stopped = false;
  ExecutionOutcome outcome =
      run_entry(host.sandbox, *code, "call", callee, c.caller.store().interrupt(), &stopped);

  const std::uint64_t unused = budget > outcome.gas_used ? budget - outcome.gas_used : 0;
  c.caller.set_fuel(c.caller.fuel() + unused);
  if (stopped) {
    state.rollback_to(mark);
    c.caller.store().mark_interrupted();
    return std::unexpected(SandboxError::fault(std::string(kStoppedText)));
  }

  if (outcome.success) {
    for (core::ContractLog& log : outcome.logs) host.logs.push_back(std::move(log));
    host.scratch = std::move(outcome.return_data);
    c.result_i32(static_cast<std::int32_t>(host.scratch.size()));
    return {};
  }
  state.rollback_to(mark);
  return refuse(outcome.error_code);
}

}  // namespace orvane::vm::detail
