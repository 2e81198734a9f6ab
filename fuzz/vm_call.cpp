// Runs arbitrary bytes as a contract (binary or text) through the call entry point, with a
// second copy of the code deployed so that nested calls run too. Nothing may crash or hang, and:
//  - the outcome's fields agree with each other and gas_used never exceeds the limit;
//  - a failed run leaves the state exactly as it was (the journal undoes everything);
//  - the same run on the same state gives the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/vm/memory_state.h"
#include "vm/sandbox.h"

namespace {

using namespace orvane;

core::Address contract_address(std::uint8_t fill) {
  core::AddressPayload p;
  p.fill(fill);
  return core::Address::new_contract(p, 0);
}

vm::testing::MemoryState initial_state(const core::Bytes& code) {
  vm::testing::MemoryState state;
  state.code[contract_address(1)] = code;
  state.code[contract_address(2)] = code;
  state.balances[contract_address(1)] = 1'000;
  state.put_text(contract_address(1), "k", "v");
  return state;
}

bool same(const vm::ExecutionOutcome& a, const vm::ExecutionOutcome& b) {
  return a.success == b.success && a.return_data == b.return_data && a.logs == b.logs &&
         a.error == b.error && a.error_code == b.error_code && a.gas_used == b.gas_used &&
         a.gas_refund == b.gas_refund;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::Bytes code(data, data + size);
  const vm::ContractVm vm = vm::new_vm();
  vm::CallContext context;
  context.gas_limit = 200'000;
  context.contract = contract_address(1);
  context.caller = contract_address(9);
  context.input = {1, 2, 3};

  vm::testing::MemoryState state = initial_state(code);
  const vm::ExecutionOutcome first = vm::call_contract_entry(vm, code, context, state);
  if (first.success != (first.error_code == 0) || first.success == first.error.has_value())
    std::abort();
  if (first.error_code < -3 || first.error_code > 0 || first.gas_refund != 0) std::abort();
  if (first.gas_used > context.gas_limit || first.gas_used < 1'030) std::abort();
  if (!first.success) {
    const vm::testing::MemoryState untouched = initial_state(code);
    if (state.storage != untouched.storage || state.balances != untouched.balances) std::abort();
  }

  vm::testing::MemoryState again = initial_state(code);
  if (!same(first, vm::call_contract_entry(vm, code, context, again))) std::abort();
  return 0;
}
