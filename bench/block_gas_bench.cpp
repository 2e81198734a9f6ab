// What a block full of contract gas costs a node that applies it: contract calls that burn their
// whole gas limit, through the call entry point with a warm module cache, the way block
// application runs them. Each row reports its gas per second and `full_blocks_per_s`, how many
// blocks whose contract transactions add up to kMaxBlockGas it would apply in a second (at least
// 1 is the aim). The reference row, measured in the same run, is a plain arithmetic loop; the
// others are loops that do the least work per gas the engine charges for.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/vm/memory_state.h"
#include "consensus/records.h"
#include "core/records/transaction.h"
#include "vm/sandbox.h"

namespace {

using namespace orvane;

core::Bytes module_text(std::string_view body) {
  const std::string text = "(module " + std::string(body) + ")";
  return core::Bytes(text.begin(), text.end());
}

// acc = acc * 31 + i for ever: the plain arithmetic loop.
const core::Bytes kArithmetic = module_text(R"(
  (func (export "call") (local $i i64) (local $acc i64)
    (loop $l
      (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31)) (local.get $i)))
      (local.set $i (i64.add (local.get $i) (i64.const 1)))
      (br $l))))");

// A branch to itself and nothing else.
const core::Bytes kEmptyLoop = module_text(R"((func (export "call") (loop $l (br $l))))");

// A call of an empty function at every turn.
const core::Bytes kCallLoop = module_text(R"(
  (func $nothing)
  (func (export "call") (loop $l (call $nothing) (br $l))))");

core::Address contract_address() {
  core::AddressPayload p;
  p.fill(1);
  return core::Address::new_contract(p, 0);
}

// Runs one transaction's worth of gas (the per-transaction cap) per iteration.
void BM_FullGasCall(benchmark::State& bench, const core::Bytes* code) {
  vm::testing::MemoryState state;
  const vm::ContractVm vm = vm::new_vm();
  if (!vm::validate_module(vm, *code)) std::abort();
  vm::CallContext context;
  context.gas_limit = core::kContractGasLimitCap;
  context.contract = contract_address();
  double gas = 0;
  for (auto _ : bench) {
    vm::ExecutionOutcome o = vm::call_contract_entry(vm, *code, context, state);
    if (o.success || o.error_code != vm::kCodeOutOfGas) std::abort();  // every row runs dry
    gas += static_cast<double>(o.gas_used);
    benchmark::DoNotOptimize(o);
  }
  bench.counters["gas_per_s"] = benchmark::Counter(gas, benchmark::Counter::kIsRate);
  bench.counters["full_blocks_per_s"] = benchmark::Counter(
      gas / static_cast<double>(consensus::kMaxBlockGas), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_FullGasCall, reference_arithmetic_loop, &kArithmetic)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullGasCall, empty_loop, &kEmptyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FullGasCall, call_loop, &kCallLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
