// Workloads compiled from the C sources in bench/workloads/ (clang for wasm32, at -O2), each run
// by our engine with fuel metering on beside the same C compiled natively into this benchmark:
// the native figure is the reference measured in the same run. Both must give the same checksum.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fresh_run.h"
#include "wasm/engine.h"

// NOLINTBEGIN(bugprone-suspicious-include): each C workload is compiled in as its native reference
namespace native_fib {
#include "workloads/fib.c"
}
namespace native_loop {
#include "workloads/loop.c"
}
namespace native_bytes {
#include "workloads/bytes.c"
}
namespace native_matmul {
#include "workloads/matmul.c"
}
namespace native_sieve {
#include "workloads/sieve.c"
}
namespace native_sha256 {
#include "workloads/sha256.c"
}
namespace native_quicksort {
#include "workloads/quicksort.c"
}
namespace native_sum64 {
#include "workloads/sum64.c"
}
namespace native_sum32 {
#include "workloads/sum32.c"
}
namespace native_bytesieve {
#include "workloads/bytesieve.c"
}
// NOLINTEND(bugprone-suspicious-include)

namespace {

using namespace orvane::wasm;

struct Workload {
  const char* name;
  unsigned long long (*native)(unsigned int);
  uint32_t n;
};

const Workload kWorkloads[] = {
    {"fib", native_fib::run, 30},
    {"loop", native_loop::run, 100'000'000},
    {"bytes", native_bytes::run, 40},
    {"matmul", native_matmul::run, 40},
    {"sieve", native_sieve::run, 4},
    {"sha256", native_sha256::run, 8},
    {"quicksort", native_quicksort::run, 6},
    {"sum64", native_sum64::run, 100'000'000},
    {"sum32", native_sum32::run, 100'000'000},
    {"bytesieve", native_bytesieve::run, 4},
};

std::vector<uint8_t> read_module(const char* name) {
  std::ifstream in(std::string(ORVANE_WORKLOAD_DIR) + "/" + name + ".wasm", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_wasm(benchmark::State& state, const Workload& w) {
  const std::vector<uint8_t> bytes = read_module(w.name);
  auto compiled = compile(bytes);
  if (!compiled) {
    state.SkipWithError(
        ("cannot compile " + std::string(w.name) + ": " + compiled.error().message).c_str());
    return;
  }
  const auto fuel_used = orvane::bench::run_in_fresh_instances(
      state, *compiled, static_cast<int32_t>(w.n), w.native(w.n));
  if (!fuel_used) return;
  state.counters["fuel"] = static_cast<double>(*fuel_used);
}

void BM_native(benchmark::State& state, const Workload& w) {
  for (auto _ : state) benchmark::DoNotOptimize(w.native(w.n));
}

const bool kRegistered = [] {
  for (const Workload& w : kWorkloads) {
    benchmark::RegisterBenchmark((std::string("wasm/") + w.name).c_str(), BM_wasm, w)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("native/") + w.name).c_str(), BM_native, w)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
