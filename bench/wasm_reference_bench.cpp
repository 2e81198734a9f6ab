// Our engine, fuel metering on, beside a widely used fast interpreter built from its release
// tarball by bench/wasm_reference.sh (never linked: its command-line program runs each workload
// as a separate process). One row per workload: recursive calls, counted 64- and 32-bit loops, a
// byte-wise memory loop, SHA-256, a byte sieve, a matrix multiply and a quicksort, compiled from
// the C in bench/workloads/ (committed as modules/*.wasm by make_modules.sh), and hand-written
// text-format loops of the first four kinds. Each side runs three times; the minimum counts.
// Times are CPU times, which a machine busy with other work disturbs less than wall time: `ours_ms`
// is this thread's, including a fresh store and instance; `ref_ms` is the reference process's
// less its start-up (the same program on a module whose `run` returns at once). `ratio` = ours / ref;
// without the reference the rows give our time alone. Both sides must return the same checksum.
//
// The reference is looked for at $ORVANE_WASM_REFERENCE, else where the build put it.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/engine.h"
#include "wasm/text/wat.h"

extern char** environ;

namespace {

using namespace orvane::wasm;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr uint64_t kFuel = uint64_t{1} << 62;
constexpr int kRuns = 3;

constexpr std::string_view kTextFib = R"wat((module
  (func $fib (param $n i32) (result i64)
    (if (result i64) (i32.lt_u (local.get $n) (i32.const 2))
      (then (i64.extend_i32_u (local.get $n)))
      (else (i64.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))
  (func (export "run") (param $n i32) (result i64) (call $fib (local.get $n)))))wat";

constexpr std::string_view kTextLoop64 = R"wat((module
  (func (export "run") (param $n i32) (result i64)
    (local $i i64) (local $end i64) (local $acc i64)
    (local.set $end (i64.extend_i32_u (local.get $n)))
    (block $done
      (loop $top
        (br_if $done (i64.ge_u (local.get $i) (local.get $end)))
        (local.set $acc (i64.add (local.get $acc) (i64.xor (local.get $i) (i64.const 0x5bd1e995))))
        (local.set $i (i64.add (local.get $i) (i64.const 1)))
        (br $top)))
    (local.get $acc))))wat";

constexpr std::string_view kTextLoop32 = R"wat((module
  (func (export "run") (param $n i32) (result i64)
    (local $i i32) (local $acc i32)
    (block $done
      (loop $top
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $acc (i32.add (local.get $acc) (i32.xor (local.get $i) (i32.const 0x5bd1e995))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $top)))
    (i64.extend_i32_u (local.get $acc)))))wat";

// Each round adds its number to every byte of the first MiB, one byte at a time.
constexpr std::string_view kTextMemLoop = R"wat((module
  (memory 16)
  (func (export "run") (param $n i32) (result i64)
    (local $round i32) (local $p i32) (local $sum i32)
    (block $rounds_done
      (loop $rounds
        (br_if $rounds_done (i32.ge_u (local.get $round) (local.get $n)))
        (local.set $p (i32.const 0))
        (loop $bytes
          (i32.store8 (local.get $p) (i32.add (i32.load8_u (local.get $p)) (local.get $round)))
          (local.set $p (i32.add (local.get $p) (i32.const 1)))
          (br_if $bytes (i32.lt_u (local.get $p) (i32.const 1048576))))
        (local.set $round (i32.add (local.get $round) (i32.const 1)))
        (br $rounds)))
    (local.set $p (i32.const 0))
    (loop $sum_bytes
      (local.set $sum (i32.add (local.get $sum) (i32.load8_u (local.get $p))))
      (local.set $p (i32.add (local.get $p) (i32.const 1)))
      (br_if $sum_bytes (i32.lt_u (local.get $p) (i32.const 1048576))))
    (i64.extend_i32_u (local.get $sum)))))wat";

constexpr std::string_view kTextEmpty =
    R"wat((module (func (export "run") (param i32) (result i64) (i64.const 0)))))wat";

struct Workload {
  const char* name;
  const char* module;  // bench/workloads/modules/<module>.wasm, or null for `text`
  std::string_view text;
  uint32_t n;
};

const Workload kWorkloads[] = {
    {"calls/c_fib", "fib", {}, 32},
    {"loop64/c_sum", "sum64", {}, 100'000'000},
    {"loop32/c_sum", "sum32", {}, 100'000'000},
    {"memloop/c_bytes", "memloop", {}, 60},
    {"sha256/c", "sha256", {}, 8},
    {"sieve/c_bytes", "bytesieve", {}, 4},
    {"matmul/c", "matmul", {}, 40},
    {"quicksort/c", "quicksort", {}, 6},
    {"calls/text_fib", nullptr, kTextFib, 32},
    {"loop64/text", nullptr, kTextLoop64, 100'000'000},
    {"loop32/text", nullptr, kTextLoop32, 100'000'000},
    {"memloop/text", nullptr, kTextMemLoop, 60},
};

std::vector<uint8_t> module_bytes(const Workload& w) {
  if (!w.module) {
    auto binary = wat_to_binary(w.text);
    if (!binary) std::fprintf(stderr, "%s: %s\n", w.name, binary.error().message.c_str());
    return binary ? *binary : std::vector<uint8_t>{};
  }
  std::ifstream in(std::string(ORVANE_WORKLOAD_MODULES) + "/" + w.module + ".wasm",
                   std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string reference_program() {
  if (const char* p = std::getenv("ORVANE_WASM_REFERENCE"); p && *p) return p;
  return ORVANE_WASM_REFERENCE_DEFAULT;
}

bool have_reference() { return access(reference_program().c_str(), X_OK) == 0; }

// One run of the reference on `file`: its CPU time and the result it printed.
struct ReferenceRun {
  double seconds = 0;
  std::optional<uint64_t> result;
};

std::optional<ReferenceRun> run_reference(const std::string& file, uint32_t n) {
  const std::string program = reference_program();
  const std::string arg = std::to_string(n);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--func"),
                             const_cast<char*>("run"),           const_cast<char*>(file.c_str()),
                             const_cast<char*>(arg.c_str()),     nullptr};
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // It prints its result on either stream, depending on its build.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[256];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  ReferenceRun run;
  run.seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (const size_t at = text.find("Result:"); at != std::string::npos)
    run.result = std::strtoull(text.c_str() + at + 7, nullptr, 10);
  return run;
}

std::string write_temp_module(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/orvane_wasm_reference_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok ? path : std::string{};
}

// The reference's start-up, measured once: the least time it takes to run a module that does nothing.
double reference_startup() {
  static const double startup = [] {
    const auto bytes = wat_to_binary(kTextEmpty);
    if (!bytes) return 0.0;
    const std::string file = write_temp_module(*bytes);
    double best = 1e9;
    for (int i = 0; i < 5; ++i)
      if (auto r = run_reference(file, 0)) best = std::min(best, r->seconds);
    unlink(file.c_str());
    return best == 1e9 ? 0.0 : best;
  }();
  return startup;
}

void BM_workload(benchmark::State& state, const Workload& w) {
  const std::vector<uint8_t> bytes = module_bytes(w);
  if (bytes.empty()) {
    state.SkipWithError("no module");
    return;
  }
  auto compiled = compile(bytes);
  if (!compiled) {
    state.SkipWithError(
        ("cannot compile " + std::string(w.name) + ": " + compiled.error().message).c_str());
    return;
  }
  double ours = 1e9;
  uint64_t result = 0, fuel_used = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const double start = thread_seconds();
      Store store;
      Linker linker;
      store.set_fuel(kFuel);
      auto inst = linker.instantiate(store, *compiled);
      if (!inst) {
        state.SkipWithError(inst.error().to_string().c_str());
        return;
      }
      FuncInstance* run = (*inst)->get_func("run");
      if (!run) {
        state.SkipWithError("the module exports no function `run`");
        return;
      }
      auto r = store.call(run, std::vector<Value>{Value::i32(static_cast<int32_t>(w.n))});
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      ours = std::min(ours, thread_seconds() - start);
      result = (*r)[0].bits;
      fuel_used = kFuel - store.fuel();
    }
    state.SetIterationTime(ours);
  }
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["fuel"] = static_cast<double>(fuel_used);
  if (!have_reference()) return;
  const std::string file = write_temp_module(bytes);
  double reference = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto r = run_reference(file, w.n);
    if (!r) {
      unlink(file.c_str());
      state.SkipWithError("the reference failed to run the workload");
      return;
    }
    if (r->result != result) {
      unlink(file.c_str());
      state.SkipWithError("the reference's result differs from ours");
      return;
    }
    reference = std::min(reference, r->seconds);
  }
  unlink(file.c_str());
  reference = std::max(reference - reference_startup(), 1e-6);
  state.counters["ref_ms"] = reference * 1e3;
  state.counters["ratio"] = ours / reference;
}

const bool kRegistered = [] {
  for (const Workload& w : kWorkloads)
    benchmark::RegisterBenchmark(w.name, BM_workload, w)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
