// Internals of the host functions: one call's view of its arguments, results, store and
// HostState.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/base/try.h"
#include "vm/gas.h"
#include "vm/detail/guest_memory.h"
#include "vm/host_state.h"
#include "vm/sandbox_error.h"
#include "wasm/engine.h"

namespace orvane::vm::detail {

using HostResult = Result<void>;

struct HostCall {
  wasm::Caller& caller;
  HostState& host;
  std::span<const wasm::Value> params;
  std::span<wasm::Value> results;

  std::int32_t i32(std::size_t index) const { return params[index].as_i32(); }
  std::int64_t i64(std::size_t index) const { return params[index].as_i64(); }
  void result_i32(std::int32_t value) { results[0] = wasm::Value::i32(value); }
  void result_u64(std::uint64_t value) {
    results[0] = wasm::Value::i64(static_cast<std::int64_t>(value));
  }

  HostResult charge(std::uint64_t cost) { return charge_gas(caller.store(), cost); }
  // The calling instance's export "memory". Fault "contract exports no `memory`".
  std::expected<wasm::MemoryInstance*, SandboxError> memory();
  // The guest memory, then the charge: a module without memory faults before paying.
  std::expected<wasm::MemoryInstance*, SandboxError> memory_then_charge(std::uint64_t cost);
};

// call_contract, the nested call.
HostResult call_contract(HostCall& call);

}  // namespace orvane::vm::detail
