// What the host calls that copy and keep bytes cost per unit of gas: each row runs one contract
// that repeats a single host call at its largest sizes until its gas (a transaction's 20 M) runs
// out, and prints the CPU time per gas (`ns_per_gas`) and the peak of live heap bytes per gas
// (`peak_bytes_per_gas`) beside the reference measured in the same run: a plain arithmetic loop
// of the same gas (`ref_ns_per_gas`), one unit of fuel per instruction. `x_ref` is the row's time
// per gas over the reference's. The runs go against an in-memory state through the journal, as
// every run does; the chain state keeps a few more copies of a stored value (its journal and the
// block's priors), which the storage prices cover too.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "../tests/vm/memory_state.h"
#include "support/heap_peak.h"
#include "vm/sandbox.h"

namespace {

using namespace orvane;

constexpr std::uint64_t kGas = 20'000'000;

constexpr std::string_view kImports = R"(
  (import "env" "input_read" (func $input_read (param i32) (result i32)))
  (import "env" "scratch_read" (func $scratch_read (param i32) (result i32)))
  (import "env" "storage_read" (func $storage_read (param i32 i32) (result i32)))
  (import "env" "storage_write" (func $storage_write (param i32 i32 i32 i32) (result i32)))
  (import "env" "storage_delete" (func $storage_delete (param i32 i32) (result i32)))
  (import "env" "storage_has" (func $storage_has (param i32 i32) (result i32)))
  (import "env" "emit_log" (func $emit_log (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 2))";

// A contract whose "call" repeats `body` forever, $i counting the rounds; 64 KiB of memory,
// where key bytes start at 0 and values at 1,024.
core::Bytes endless(std::string_view body) {
  const std::string text =
      "(module " + std::string(kImports) + R"( (func (export "call") (local $i i32) (loop $l )" +
      std::string(body) + R"( (local.set $i (i32.add (local.get $i) (i32.const 1))) (br $l)))))";
  return core::Bytes(text.begin(), text.end());
}

// The reference: adds and a branch, nothing else.
const core::Bytes kArithmetic = endless("");

core::Address contract_address() {
  core::AddressPayload p;
  p.fill(1);
  return core::Address::new_contract(p, 0);
}

// The thread's own CPU time: the machine may be busy with other work.
double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Measured {
  double seconds = 0;
  std::int64_t peak_bytes = 0;
  std::uint64_t gas = 0;
};

// One run of `code` to the end of its gas, with `prepare` filling the state first.
template <class Prepare>
Measured run_once(const vm::ContractVm& vm, const core::Bytes& code, const core::Bytes& input,
                  Prepare prepare) {
  vm::testing::MemoryState state;
  prepare(state);
  vm::CallContext context;
  context.gas_limit = kGas + vm::call_intrinsic_cost(vm::GasSchedule{}, input.size());
  context.contract = contract_address();
  context.input = input;
  const std::int64_t before = bench::heap_phase_start();
  const double start = thread_seconds();
  vm::ExecutionOutcome outcome = vm::call_contract_entry(vm, code, context, state);
  const double end = thread_seconds();
  if (outcome.success) std::abort();  // every row runs until its gas is gone, or a cap stops it
  if (outcome.error_code != -2 && outcome.error != "vm fault: log data limit exceeded" &&
      outcome.error != "vm fault: log count limit exceeded") {
    std::fprintf(stderr, "%s\n", outcome.error.value_or("").c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(outcome);
  return {end - start, bench::heap_phase_peak(before), outcome.gas_used};
}

void run_row(
    benchmark::State& bench, const core::Bytes& code, const core::Bytes& input = {},
    void (*prepare)(vm::testing::MemoryState&) = [](vm::testing::MemoryState&) {}) {
  const vm::ContractVm vm = vm::new_vm();
  for (const core::Bytes* c : {&code, &kArithmetic}) {
    if (auto valid = vm::validate_module(vm, *c); !valid) {
      bench.SkipWithError(valid.error().to_string().c_str());
      return;
    }
  }
  Measured row, ref;
  for (auto _ : bench) {
    const Measured r = run_once(vm, code, input, prepare);
    row.seconds += r.seconds;
    row.gas += r.gas;
    row.peak_bytes = std::max(row.peak_bytes, r.peak_bytes);
    const Measured a = run_once(vm, kArithmetic, {}, [](vm::testing::MemoryState&) {});
    ref.seconds += a.seconds;
    ref.gas += a.gas;
  }
  const double ns_per_gas = row.seconds * 1e9 / static_cast<double>(row.gas);
  const double ref_ns_per_gas = ref.seconds * 1e9 / static_cast<double>(ref.gas);
  bench.counters["ns_per_gas"] = ns_per_gas;
  bench.counters["ref_ns_per_gas"] = ref_ns_per_gas;
  bench.counters["x_ref"] = ns_per_gas / ref_ns_per_gas;
  bench.counters["peak_bytes_per_gas"] =
      static_cast<double>(row.peak_bytes) /
      (static_cast<double>(row.gas) / static_cast<double>(bench.iterations()));
}

void BM_ArithmeticLoop(benchmark::State& bench) { run_row(bench, kArithmetic); }

// The largest log: a 32-byte topic and 16 KiB of data (until the run's log cap stops it).
void BM_LargestLogs(benchmark::State& bench) {
  run_row(
      bench,
      endless(
          "(drop (call $emit_log (i32.const 0) (i32.const 32) (i32.const 1024) (i32.const 16384)))"));
}

// Empty logs: what a log costs beside its bytes.
void BM_EmptyLogs(benchmark::State& bench) {
  run_row(
      bench,
      endless("(drop (call $emit_log (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0)))"));
}

// A new 1 KiB key with a 32 KiB value each round: storage that grows as fast as it can.
void BM_GrowingWrites(benchmark::State& bench) {
  run_row(bench, endless(R"((i32.store (i32.const 0) (local.get $i))
    (drop (call $storage_write (i32.const 0) (i32.const 1024) (i32.const 1024) (i32.const 32768))))"));
}

// A new 4-byte key with an empty value each round: what an entry costs beside its bytes.
void BM_SmallNewKeys(benchmark::State& bench) {
  run_row(bench, endless(R"((i32.store (i32.const 0) (local.get $i))
    (drop (call $storage_write (i32.const 0) (i32.const 4) (i32.const 1024) (i32.const 0))))"));
}

void fill_one_largest(vm::testing::MemoryState& state) {
  state.storage[{contract_address(), core::Bytes(1'024, 0)}] = core::Bytes(32'768, 7);
}

// The same 1 KiB key rewritten with 32 KiB each round: replaced in place, the journal copying
// the old value every time.
void BM_ReplacingWrites(benchmark::State& bench) {
  run_row(
      bench,
      endless(
          "(drop (call $storage_write (i32.const 0) (i32.const 1024) (i32.const 1024) (i32.const 32768)))"),
      {}, fill_one_largest);
}

// The 32 KiB value read back each round, and copied out into guest memory.
void BM_LargestReads(benchmark::State& bench) {
  run_row(bench, endless("(drop (call $storage_read (i32.const 0) (i32.const 1024)))"), {},
          fill_one_largest);
}

void BM_LargestReadsCopiedOut(benchmark::State& bench) {
  run_row(
      bench,
      endless(
          "(drop (call $storage_read (i32.const 0) (i32.const 1024))) (drop (call $scratch_read (i32.const 1024)))"),
      {}, fill_one_largest);
}

// Look-ups and deletes of absent 1 KiB keys.
void BM_LargestKeyLookups(benchmark::State& bench) {
  run_row(bench, endless("(drop (call $storage_has (i32.const 0) (i32.const 1024)))"));
}

void BM_LargestKeyDeletes(benchmark::State& bench) {
  run_row(bench, endless("(drop (call $storage_delete (i32.const 0) (i32.const 1024)))"));
}

// A 32 KiB input copied into memory each round.
void BM_InputCopies(benchmark::State& bench) {
  run_row(bench, endless("(drop (call $input_read (i32.const 1024)))"), core::Bytes(32'768, 3));
}

#define HOST_GAS_ROW(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(3)
HOST_GAS_ROW(BM_ArithmeticLoop);
HOST_GAS_ROW(BM_LargestLogs);
HOST_GAS_ROW(BM_EmptyLogs);
HOST_GAS_ROW(BM_GrowingWrites);
HOST_GAS_ROW(BM_SmallNewKeys);
HOST_GAS_ROW(BM_ReplacingWrites);
HOST_GAS_ROW(BM_LargestReads);
HOST_GAS_ROW(BM_LargestReadsCopiedOut);
HOST_GAS_ROW(BM_LargestKeyLookups);
HOST_GAS_ROW(BM_LargestKeyDeletes);
HOST_GAS_ROW(BM_InputCopies);

}  // namespace

BENCHMARK_MAIN();
