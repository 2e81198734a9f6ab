// Interpreter workloads, all with fuel metering on: recursive fib(32), a 300,000,000-round
// integer loop (acc = acc * 31 + i) and a loop over 1 MiB of linear memory.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string_view>

#include "support/fresh_run.h"
#include "wasm/engine.h"

namespace {

using namespace orvane::wasm;

constexpr std::string_view kFib = R"wat((module
  (func $fib (export "run") (param $n i32) (result i64)
    (if (result i64) (i32.lt_u (local.get $n) (i32.const 2))
      (then (i64.extend_i32_u (local.get $n)))
      (else (i64.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))))wat";

constexpr std::string_view kLoop = R"wat((module
  (func (export "run") (param $n i32) (result i64)
    (local $i i32) (local $acc i64)
    (block $done
      (loop $top
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $acc (i64.add (i64.mul (local.get $acc) (i64.const 31)) (i64.extend_i32_u (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $top)))
    (local.get $acc))))wat";

// Each round reads, updates and re-reads every word of the first MiB.
constexpr std::string_view kMemory = R"wat((module
  (memory 16)
  (func (export "run") (param $rounds i32) (result i64)
    (local $i i32) (local $r i32) (local $sum i32)
    (loop $outer
      (local.set $i (i32.const 0))
      (loop $inner
        (i32.store (local.get $i) (i32.add (i32.load (local.get $i)) (local.get $i)))
        (local.set $sum (i32.add (local.get $sum) (i32.load (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 4)))
        (br_if $inner (i32.lt_u (local.get $i) (i32.const 1048576))))
      (local.set $r (i32.add (local.get $r) (i32.const 1)))
      (br_if $outer (i32.lt_u (local.get $r) (local.get $rounds))))
    (i64.extend_i32_u (local.get $sum)))))wat";

void run_workload(benchmark::State& state, std::string_view wat, int32_t arg) {
  auto compiled = compile(std::span(reinterpret_cast<const uint8_t*>(wat.data()), wat.size()));
  if (!compiled) {
    state.SkipWithError(compiled.error().message.c_str());
    return;
  }
  const auto fuel_used = orvane::bench::run_in_fresh_instances(state, *compiled, arg);
  if (!fuel_used) return;
  state.counters["fuel"] = static_cast<double>(*fuel_used);
  state.counters["fuel/s"] = benchmark::Counter(static_cast<double>(*fuel_used), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_fib32(benchmark::State& state) { run_workload(state, kFib, 32); }
void BM_loop300M(benchmark::State& state) { run_workload(state, kLoop, 300'000'000); }
void BM_memory_loop(benchmark::State& state) { run_workload(state, kMemory, 100); }

BENCHMARK(BM_fib32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_loop300M)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_memory_loop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
