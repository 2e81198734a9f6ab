// One guest run per benchmark iteration, each in a new store and instance with the fuel meter
// on, so a figure includes the set-up a contract run pays and never reuses a warm instance.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "wasm/engine.h"

namespace orvane::bench {

inline constexpr std::uint64_t kBenchFuel = std::uint64_t{1} << 62;

// Calls the module's export `run` with `arg` once per iteration. A result other than `expected`
// (when given) stops the benchmark with an error. Returns the fuel one run used; nothing when the
// benchmark stopped.
inline std::optional<std::uint64_t> run_in_fresh_instances(
    benchmark::State& state, const wasm::ModuleHandle& module, std::int32_t arg,
    std::optional<std::uint64_t> expected = std::nullopt) {
  std::uint64_t fuel_used = 0;
  for (auto _ : state) {
    wasm::Store store;
    wasm::Linker linker;
    store.set_fuel(kBenchFuel);
    auto inst = linker.instantiate(store, module);
    if (!inst) {
      state.SkipWithError(inst.error().to_string().c_str());
      return std::nullopt;
    }
    auto r = store.call((*inst)->get_func("run"), std::vector<wasm::Value>{wasm::Value::i32(arg)});
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return std::nullopt;
    }
    if (expected && (*r)[0].bits != *expected) {
      state.SkipWithError("checksum differs from the native build");
      return std::nullopt;
    }
    benchmark::DoNotOptimize((*r)[0].bits);
    fuel_used = kBenchFuel - store.fuel();
  }
  return fuel_used;
}

}  // namespace orvane::bench
