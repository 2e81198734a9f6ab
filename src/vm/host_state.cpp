/*
 * Builds the state a contract run starts from: the fixed resource ceilings and a HostState that
 * only borrows the chain state by pointer, so that object must outlive the run.
 */
#include "vm/host_state.h"

namespace orvane::vm {

wasm::ResourceLimits contract_limits() {
  wasm::ResourceLimits limits;
  limits.memory_bytes = kMaxMemoryBytes;
  limits.instances = kMaxInstances;
  limits.tables = kMaxTables;
  limits.memories = kMaxMemories;
  limits.table_elements_total = kMaxTableElements;
  return limits;
}

HostState new_host_state(ContractStateAccess& state, const core::Address& contract,
                         const core::Address& caller, std::uint64_t fuel) {
  HostState host;
  host.limits = contract_limits();
  host.state = &state;
  // The contract itself is the outermost frame.
  host.call_stack = {contract};
  host.fuel_limit = fuel;
  host.caller = caller;
  host.contract = contract;
  return host;
}

}  // namespace orvane::vm
