// Text-format parsing speed, and its growth on the shapes hostile text would pick: deep nesting
// with named labels, many distinct inline signatures, long float literals. Each should grow
// linearly with the input.
#include <benchmark/benchmark.h>

#include <string>

#include "wasm/text/wat.h"

namespace {

// The text is built by the caller before the timed loop, so only conversion is measured.
// Complexity is fitted against state.range(0), the number of repeated pieces, not the byte count.
void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto binary = orvane::wasm::wat_to_binary(text);
    // A failed conversion marks the benchmark as errored, and the loop ends after this iteration.
    if (!binary) state.SkipWithError(binary.error().message.c_str());
    benchmark::DoNotOptimize(binary);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

void BM_ManyFunctions(benchmark::State& state) {
  std::string text = "(module (memory 1)";
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += " (func $f" + std::to_string(i) +
            " (param $a i32) (param $b i32) (result i32) (local $t i32)"
            " (local.set $t (i32.add (local.get $a) (i32.mul (local.get $b) (i32.const 12345))))"
            " (if (result i32) (i32.lt_u (local.get $t) (i32.const 100)) (then (local.get $t))"
            " (else (i32.load offset=8 (local.get $t)))))";
  }
  run(state, text + ")");
}

// The blocks close only in the second loop, so block i sits inside all earlier ones and its br_if
// reaches $outer across i + 1 labels. A lookup that walked the labels one by one would show up
// here as quadratic time.
void BM_DeepNamedBlocks(benchmark::State& state) {
  std::string text = "(func (block $outer";
  for (int64_t i = 0; i < state.range(0); ++i)
    text += " (block $l" + std::to_string(i) + " (br_if $outer (i32.const 0))";
  for (int64_t i = 0; i < state.range(0); ++i) text += ")";
  run(state, text + "))");
}

void BM_DistinctSignatures(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += "(func (param";
    // The bits of i choose the parameter types, so no two signatures match: i = 5 gives i64 i32
    // i64, then seventeen i32. Twenty bits keep this true below 1,048,576 functions.
    for (int bit = 0; bit < 20; ++bit) text += (i >> bit) & 1 ? " i64" : " i32";
    text += "))";
  }
  run(state, text);
}

void BM_LongFloatLiterals(benchmark::State& state) {
  std::string text = "(func";
  for (int64_t i = 0; i < state.range(0); ++i)
    text += " (drop (f64.const 0." + std::string(700, '3') + "e-300))";
  run(state, text + ")");
}

BENCHMARK(BM_ManyFunctions)->RangeMultiplier(4)->Range(64, 4096)->Complexity(benchmark::oN);
BENCHMARK(BM_DeepNamedBlocks)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(benchmark::oN);
BENCHMARK(BM_DistinctSignatures)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_LongFloatLiterals)->RangeMultiplier(4)->Range(16, 1024)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
