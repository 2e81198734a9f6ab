// Interpreter workloads, all with fuel metering on: recursive fib(32), a 300,000,000-round
// integer loop (acc = acc * 31 + i) and a loop over 1 MiB of linear memory. Then the cost of a
// fresh memory that a run barely touches, and of growing one page at a time, each beside the same
// steps done on a zero-filled std::vector in the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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
  state.counters["fuel/s"] = benchmark::Counter(static_cast<double>(*fuel_used),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_fib32(benchmark::State& state) { run_workload(state, kFib, 32); }
void BM_loop300M(benchmark::State& state) { run_workload(state, kLoop, 300'000'000); }
void BM_memory_loop(benchmark::State& state) { run_workload(state, kMemory, 100); }

BENCHMARK(BM_fib32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_loop300M)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_memory_loop)->Unit(benchmark::kMillisecond);

// A run that writes the first byte and the last word of its memory, as a C program touches its
// data at the bottom and its stack at the top, in a memory of state.range(0) pages.
void BM_fresh_memory(benchmark::State& state) {
  const std::string pages = std::to_string(state.range(0));
  const std::string wat = "(module (memory " + pages + R"wat()
    (func (export "run") (param i32) (result i64)
      (i32.store8 (i32.const 0) (local.get 0))
      (i32.store (i32.sub (i32.mul (memory.size) (i32.const 65536)) (i32.const 4)) (local.get 0))
      (i64.extend_i32_u (i32.load8_u (i32.const 0))))))wat";
  run_workload(state, wat, 7);
}

void BM_fresh_memory_reference(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * kPageBytes;
  for (auto _ : state) {
    std::vector<uint8_t> memory(bytes);
    memory[0] = 7;
    memory[bytes - 4] = 7;
    benchmark::DoNotOptimize(memory.data());
  }
}

BENCHMARK(BM_fresh_memory)->Arg(1)->Arg(2)->Arg(4)->Arg(17)->Arg(64)->Arg(256);
BENCHMARK(BM_fresh_memory_reference)->Arg(1)->Arg(2)->Arg(4)->Arg(17)->Arg(64)->Arg(256);

// From one page to state.range(0) pages one memory.grow at a time, writing a byte of each new page.
void BM_memory_grow(benchmark::State& state) {
  constexpr std::string_view kGrow = R"wat((module (memory 1)
    (func (export "run") (param $to i32) (result i64)
      (local $old i32)
      (block $done
        (loop $more
          (br_if $done (i32.ge_u (memory.size) (local.get $to)))
          (local.set $old (memory.grow (i32.const 1)))
          (br_if $done (i32.lt_s (local.get $old) (i32.const 0)))
          (i32.store8 (i32.mul (local.get $old) (i32.const 65536)) (i32.const 1))
          (br $more)))
      (i64.extend_i32_u (memory.size)))))wat";
  run_workload(state, kGrow, static_cast<int32_t>(state.range(0)));
}

void BM_memory_grow_reference(benchmark::State& state) {
  const size_t to = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<uint8_t> memory(kPageBytes);
    for (size_t pages = 1; pages < to; ++pages) {
      memory.resize((pages + 1) * kPageBytes);
      memory[pages * kPageBytes] = 1;
    }
    benchmark::DoNotOptimize(memory.data());
  }
}

BENCHMARK(BM_memory_grow)->Arg(16)->Arg(256);
BENCHMARK(BM_memory_grow_reference)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
