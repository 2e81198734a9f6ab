// What a unit of gas buys in the worst contracts one can write, beside a plain arithmetic loop
// measured in the same run. Each row is a contract (WebAssembly text) whose `call` spends one
// transaction's gas on one kind of work, run through the call entry point with a warm module
// cache; it ends when its gas is gone. Printed per row: gas per second, the loop's gas per
// second, `time_per_gas_vs_loop` (how many times longer a unit of gas takes than in the loop;
// the prices aim at 10 or less) and `peak_bytes_per_gas` (the most memory the run held above
// what the process held before it, over the gas it used: the larger of the heap's peak, counted
// by this program's operator new, and the resident set's, which shows guest memory). The compile row prices validation by
// the 20 gas per byte a deployment pays.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include <malloc.h>

#include "../tests/vm/memory_state.h"
#include "vm/sandbox.h"
#include "wasm/engine.h"
#include "wasm/text/wat.h"

// Live and peak bytes of the heap, for the memory a run holds besides guest memory (which is
// mapped from the system and shows in the resident set instead).
namespace heap {
std::size_t live = 0;
std::size_t peak = 0;
}  // namespace heap

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap::live += ::malloc_usable_size(p);
  if (heap::live > heap::peak) heap::peak = heap::live;
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  heap::live -= ::malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGas = 20'000'000;  // one transaction's cap
constexpr std::uint64_t kDeployGasPerByte = 20;

constexpr std::string_view kImports = R"(
  (import "env" "storage_write" (func $storage_write (param i32 i32 i32 i32) (result i32)))
  (import "env" "emit_log" (func $emit_log (param i32 i32 i32 i32) (result i32)))
  (import "env" "call_contract" (func $call_contract (param i32 i32 i32 i32 i64) (result i32))))";

core::Address contract_address(std::uint8_t fill) {
  core::AddressPayload p;
  p.fill(fill);
  return core::Address::new_contract(p, 0);
}

core::Bytes module_text(std::string_view body) {
  const std::string text = "(module " + std::string(kImports) + std::string(body) + ")";
  return core::Bytes(text.begin(), text.end());
}

// The address of contract 2 as a data segment at 0, for call_contract.
std::string callee_address_data() {
  std::string data = "(data (i32.const 0) \"";
  for (std::uint8_t b : contract_address(2).bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    data += {'\\', kHex[b >> 4], kHex[b & 15]};
  }
  return data + "\")";
}

// ---- the contracts ----

const core::Bytes kArithmeticLoop = module_text(R"(
  (func (export "call") (local $i i32) (local $x i32) (local $y i32)
    (loop $l
      (local.set $x (i32.add (i32.mul (local.get $x) (i32.const 31)) (local.get $i)))
      (local.set $y (i32.xor (local.get $y) (i32.shr_u (local.get $x) (i32.const 3))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l))))");

const core::Bytes kFillCopy = module_text(R"((memory 1)
  (func (export "call")
    (drop (memory.grow (i32.const 255)))
    (loop $l
      (memory.fill (i32.const 0) (i32.const 7) (i32.const 16777216))
      (memory.copy (i32.const 0) (i32.const 8388608) (i32.const 8388608))
      (br $l))))");

std::string many_locals_function(int locals) {
  std::string f = "(func $wide (param i32) (result i32)";
  for (int i = 0; i < locals; ++i) f += " (local i64)";
  return f + " (local.get 0))";
}

const core::Bytes kWideCalls = module_text(many_locals_function(50'000) + R"(
  (func (export "call") (local $i i32)
    (loop $l
      (local.set $i (call $wide (i32.add (local.get $i) (i32.const 1))))
      (br $l))))");

const core::Bytes kNarrowCalls = module_text(R"(
  (func $narrow (param i32) (result i32) (local i64) (local.get 0))
  (func (export "call") (local $i i32)
    (loop $l
      (local.set $i (call $narrow (i32.add (local.get $i) (i32.const 1))))
      (br $l))))");

// Recursion as deep as the stack allows, again and again: each round ends in a stack trap.
const core::Bytes kDeepRecursion = module_text(R"(
  (func $down (param i32) (result i32)
    (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
      (else (i32.add (call $down (i32.sub (local.get 0) (i32.const 1))) (i32.const 1)))))
  (func (export "call") (local $i i32)
    (loop $l
      (local.set $i (i32.add (local.get $i) (call $down (i32.const 4000))))
      (br $l))))");

const core::Bytes kGrowLoop = module_text(R"((memory 0)
  (func (export "call")
    (loop $l
      (br_if $l (i32.ne (memory.grow (i32.const 1)) (i32.const -1)))
      (memory.fill (i32.const 0) (i32.const 0) (i32.const 0))
      (br $l))))");

std::string nested_blocks(int depth) {
  std::string body;
  for (int i = 0; i < depth; ++i) body += "(block ";
  body += "(local.set $i (i32.add (local.get $i) (i32.const 1))) (br_if 0 (local.get $i))";
  for (int i = 0; i < depth; ++i) body += ")";
  return body;
}

const core::Bytes kNestedBlocks = module_text(R"(
  (func (export "call") (local $i i32)
    (loop $l )" + nested_blocks(1'000) + R"( (br $l))))");

const core::Bytes kLogLoop = module_text(R"((memory (export "memory") 1)
  (func (export "call")
    (loop $l
      (drop (call $emit_log (i32.const 0) (i32.const 32) (i32.const 0) (i32.const 16384)))
      (br $l))))");

const core::Bytes kStorageLoop = module_text(R"((memory (export "memory") 1)
  (func (export "call") (local $i i32)
    (loop $l
      (i32.store (i32.const 0) (local.get $i))
      (drop (call $storage_write (i32.const 0) (i32.const 4) (i32.const 64) (i32.const 32768)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $l))))");

const core::Bytes kBigCallee =
    module_text(R"((memory 256) (table 1048576 funcref) (func (export "call")))");

core::Bytes contract_calls(std::int64_t budget) {
  return module_text(R"((memory (export "memory") 1))" + callee_address_data() + R"(
    (func (export "call")
      (loop $l
        (drop (call $call_contract (i32.const 0) (i32.const 0) (i32.const 0) (i32.const -1) (i64.const )" +
                     std::to_string(budget) + R"()))
        (br $l))))");
}

void put_leb(core::Bytes& out, std::uint32_t v) {
  do {
    const std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

void put_section(core::Bytes& out, std::uint8_t id, const core::Bytes& body) {
  out.push_back(id);
  put_leb(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// As many empty functions as a deployment's 128 KiB hold, in the binary form (4 bytes each),
// the last exported as `call`: each run's instantiation makes them all.
core::Bytes many_functions() {
  constexpr std::uint32_t kCount = 30'000;
  core::Bytes code = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  put_section(code, 1, {0x01, 0x60, 0x00, 0x00});
  core::Bytes functions;
  put_leb(functions, kCount);
  functions.insert(functions.end(), kCount, 0x00);
  put_section(code, 3, functions);
  core::Bytes exports = {0x01, 0x04, 'c', 'a', 'l', 'l', 0x00};
  put_leb(exports, kCount - 1);
  put_section(code, 7, exports);
  core::Bytes bodies;
  put_leb(bodies, kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) bodies.insert(bodies.end(), {0x02, 0x00, 0x0B});
  put_section(code, 10, bodies);
  return code;
}

// Functions that declare as many locals as a module may (in one compressed entry each) and read
// two of them: the locals a body declares cost its translation nothing it does not read.
core::Bytes many_declared_locals() {
  constexpr std::uint32_t kCount = 20;
  core::Bytes code = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  put_section(code, 1, {0x01, 0x60, 0x00, 0x00});
  core::Bytes functions;
  put_leb(functions, kCount);
  functions.insert(functions.end(), kCount, 0x00);
  put_section(code, 3, functions);
  core::Bytes body = {0x01};
  put_leb(body, 50'000);
  body.insert(body.end(), {0x7F, 0x20, 0x01, 0x21, 0x00, 0x0B});
  core::Bytes bodies;
  put_leb(bodies, kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    put_leb(bodies, static_cast<std::uint32_t>(body.size()));
    bodies.insert(bodies.end(), body.begin(), body.end());
  }
  put_section(code, 10, bodies);
  return code;
}

// The binary form of a module written as text: deployments pay for the bytes they carry.
core::Bytes binary_of(const std::string& text) {
  auto binary = wasm::wat_to_binary(text);
  if (!binary) {
    std::fprintf(stderr, "%s\n", binary.error().message.c_str());
    std::abort();
  }
  return core::Bytes(binary->begin(), binary->end());
}

std::string wide_type() {
  std::string results;
  for (int i = 0; i < 1'000; ++i) results += " i32";
  return "(type $wide (func (result" + results + ")))";
}

// Branches to a block of 1,000 results, again and again in dead code.
core::Bytes wide_branches() {
  std::string text = "(module " + wide_type() +
                     " (func (export \"call\") (drop (block $b (type $wide) (unreachable)";
  for (int i = 0; i < 40'000; ++i) text += " (br $b)";
  text += ")) ";
  for (int i = 0; i < 999; ++i) text += "drop ";
  return binary_of(text + "))");
}

// Blocks of 1,000 results ended again and again, each left to dead code.
core::Bytes wide_block_ends() {
  std::string text = "(module " + wide_type() + " (func (export \"call\") (unreachable)";
  for (int i = 0; i < 20'000; ++i) text += " (block (type $wide) (unreachable)) (unreachable)";
  return binary_of(text + "))");
}

// One br_table of 50,000 labels, each naming a block of 1,000 results.
core::Bytes wide_br_table() {
  std::string results;
  for (int i = 0; i < 1'000; ++i) results += " i32";
  std::string text =
      "(module (type $wide (func (result" + results + ")))\n (func (export \"call\")";
  text += " (block $b (type $wide) ";
  for (int i = 0; i < 1'000; ++i) text += "(i32.const 0)";
  text += " (br_table";
  for (int i = 0; i < 50'000; ++i) text += " $b";
  text += " $b (i32.const 0))) ";
  for (int i = 0; i < 1'000; ++i) text += "drop ";
  text += "))";
  return binary_of(text);
}

// Calls of a function with 1,000 results, each left by a branch out of its block.
core::Bytes wide_call_results() {
  std::string text =
      "(module " + wide_type() + " (func $w (type $wide) (unreachable)) (func (export \"call\")";
  for (int i = 0; i < 15'000; ++i) text += " (block (call $w) (br 0))";
  return binary_of(text + "))");
}

// Calls of a function with 1,000 parameters, again and again in dead code.
core::Bytes wide_calls_in_dead_code() {
  std::string params;
  for (int i = 0; i < 1'000; ++i) params += " i32";
  std::string text = "(module (func $w (param" + params + ")) (func (export \"call\")";
  for (int i = 0; i < 20'000; ++i) text += " (unreachable) (call $w)";
  return binary_of(text + "))");
}

// Conditional branches that take turns between labels of 999 and 1,000 results, so the values
// each leaves are checked against the other's list at an offset.
core::Bytes wide_branches_at_an_offset() {
  std::string narrower;
  for (int i = 0; i < 999; ++i) narrower += " i32";
  std::string text = "(module " + wide_type() + " (type $narrower (func (result" + narrower + ")))";
  text +=
      " (func (export \"call\") (drop (block $b (type $wide) (block $a (type $narrower) (i32.const 0)";
  text += " (block (type $narrower) (unreachable))";
  for (int i = 0; i < 12'000; ++i) text += " (br_if $a (i32.const 0)) (br_if $b (i32.const 0))";
  text += " (unreachable)) (unreachable)))";
  for (int i = 0; i < 999; ++i) text += " drop";
  return binary_of(text + "))");
}

// Tables of labels of 60 wide result lists that differ only where the operands are values of dead
// code, each table over 940 values pushed one by one: every distinct list is checked.
core::Bytes br_tables_over_distinct_lists() {
  constexpr int kLists = 60;
  std::string text = "(module";
  for (int j = 0; j < kLists; ++j) {
    text += " (type $l" + std::to_string(j) + " (func (result";
    for (int i = 0; i < 1'000; ++i) text += i == j ? " i64" : " i32";
    text += ")))";
  }
  text += " (func (export \"call\")";
  for (int j = 0; j < kLists; ++j)
    text += " (block $b" + std::to_string(j) + " (type $l" + std::to_string(j) + ")";
  for (int t = 0; t < 30; ++t) {
    text += " (unreachable)";
    for (int i = 0; i < 1'000 - kLists; ++i) text += " (i32.const 0)";
    text += " (br_table";
    for (int j = 0; j < kLists; ++j) text += " $b" + std::to_string(j);
    text += " $b0 (i32.const 0))";
  }
  for (int j = 0; j < kLists; ++j) text += " (unreachable))";
  return binary_of(text + " (unreachable)))");
}

// 20,000 values held on the operand stack while `body` repeats `times` times above them.
core::Bytes over_deep_stack(const char* value, const char* body, int times) {
  std::string text = "(module (func (export \"call\") (local i32 i32) (block";
  for (int i = 0; i < 20'000; ++i) text += value;
  for (int i = 0; i < times; ++i) text += body;
  return binary_of(text + " (br 0))))");
}
core::Bytes blocks_over_deep_stack() {
  return over_deep_stack(" (i32.const 0)", " (block)", 25'000);
}
core::Bytes local_sets_over_deep_stack() {
  return over_deep_stack(" (local.get 0)", " (local.set 1 (i32.eqz (local.get 0)))", 14'000);
}
core::Bytes branches_over_deep_stack() {
  return over_deep_stack(" (i32.const 0)", " (br_if 0 (i32.eqz (local.get 0)))", 14'000);
}

// ---- measuring ----

// The process's resident bytes now and at their peak since the last reset of the peak.
std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  return 0;
}
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Measured {
  double seconds = 0;
  std::uint64_t gas = 0;
  std::uint64_t peak_bytes = 0;
  std::string ending;
};

Measured run_once(const vm::ContractVm& vm, const core::Bytes& code,
                  vm::testing::MemoryState& state, std::uint64_t gas_limit = kGas) {
  vm::CallContext context;
  context.gas_limit = gas_limit;
  context.contract = contract_address(1);
  reset_peak();
  const std::uint64_t before = status_kib("VmRSS");
  const std::size_t heap_before = heap::live;
  heap::peak = heap::live;
  const auto start = Clock::now();
  vm::ExecutionOutcome o = vm::call_contract_entry(vm, code, context, state);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t peak = status_kib("VmHWM");
  benchmark::DoNotOptimize(o);
  const std::uint64_t resident = peak > before ? (peak - before) << 10 : 0;
  const std::uint64_t held = std::max<std::uint64_t>(resident, heap::peak - heap_before);
  return {seconds, o.gas_used, held, o.error.value_or("success")};
}

vm::ContractVm warm_vm(const core::Bytes& code) {
  vm::ContractVm vm = vm::new_vm();
  if (!vm::validate_module(vm, code)) std::abort();
  return vm;
}

// The reference, measured again right after each row (the machine's load changes).
double loop_gas_per_second() {
  vm::testing::MemoryState state;
  static const vm::ContractVm vm = warm_vm(kArithmeticLoop);
  double seconds = 0;
  std::uint64_t gas = 0;
  for (int i = 0; i < 3; ++i) {
    const Measured m = run_once(vm, kArithmeticLoop, state);
    seconds += m.seconds;
    gas += m.gas;
  }
  return static_cast<double>(gas) / seconds;
}

void report(benchmark::State& bench, double seconds, double gas, double peak_bytes_per_gas) {
  const double rate = gas / seconds;
  const double reference = loop_gas_per_second();
  bench.counters["gas_per_s"] = rate;
  bench.counters["loop_gas_per_s"] = reference;
  bench.counters["time_per_gas_vs_loop"] = reference / rate;
  bench.counters["peak_bytes_per_gas"] = peak_bytes_per_gas;
}

void run_row(benchmark::State& bench, const core::Bytes& code, vm::testing::MemoryState& state,
             std::uint64_t gas_limit = kGas) {
  const vm::ContractVm vm = warm_vm(code);
  double seconds = 0;
  double gas = 0;
  double worst_bytes_per_gas = 0;
  std::string ending;
  for (auto _ : bench) {
    const Measured m = run_once(vm, code, state, gas_limit);
    ending = m.ending;
    seconds += m.seconds;
    gas += static_cast<double>(m.gas);
    worst_bytes_per_gas = std::max(worst_bytes_per_gas,
                                   static_cast<double>(m.peak_bytes) / static_cast<double>(m.gas));
  }
  report(bench, seconds, gas, worst_bytes_per_gas);
  bench.SetLabel(ending);  // how the run ended, to see that it did the work it stands for
}

void row(benchmark::State& bench, const core::Bytes& code) {
  vm::testing::MemoryState state;
  run_row(bench, code, state);
}

void BM_ArithmeticLoop(benchmark::State& bench) { row(bench, kArithmeticLoop); }
void BM_FillCopy16MiB(benchmark::State& bench) { row(bench, kFillCopy); }
void BM_CallsInto50000Locals(benchmark::State& bench) { row(bench, kWideCalls); }
void BM_CallsIntoOneLocal(benchmark::State& bench) { row(bench, kNarrowCalls); }
void BM_DeepRecursion(benchmark::State& bench) { row(bench, kDeepRecursion); }
// Just enough gas to grow to 16 MiB a page at a time: the growth is the whole run.
void BM_MemoryGrowLoop(benchmark::State& bench) {
  vm::testing::MemoryState state;
  run_row(bench, kGrowLoop, state, 256 * wasm::kMemoryGrowPageFuel + 20'000);
}
void BM_NestedBlocks(benchmark::State& bench) { row(bench, kNestedBlocks); }
void BM_EmitLog16KiB(benchmark::State& bench) { row(bench, kLogLoop); }
void BM_StorageWrite32KiB(benchmark::State& bench) { row(bench, kStorageLoop); }

void contract_call_row(benchmark::State& bench, std::int64_t budget) {
  vm::testing::MemoryState state;
  state.code[contract_address(2)] = kBigCallee;
  run_row(bench, contract_calls(budget), state);
}
void BM_CallContractBigCalleeSmallBudget(benchmark::State& bench) { contract_call_row(bench, 10); }
void BM_CallContractBigCalleeWholeBudget(benchmark::State& bench) { contract_call_row(bench, 0); }

// Many functions made by each run's instantiation, at the top level and in a loop of nested calls.
void BM_ManyFunctionsNested(benchmark::State& bench) {
  vm::testing::MemoryState state;
  state.code[contract_address(2)] = many_functions();
  run_row(bench, contract_calls(0), state);
}
void BM_ManyFunctions(benchmark::State& bench) {
  const core::Bytes code = many_functions();
  if (code.size() > std::size_t{128} << 10) std::abort();
  vm::testing::MemoryState state;
  run_row(bench, code, state);
}

// Compilation (decoding, validation, translation) of wide types and deep stacks, priced as the
// deployment of the module's bytes.
void compile_row(benchmark::State& bench, const core::Bytes& code) {
  if (code.size() > std::size_t{128} << 10) std::abort();
  double seconds = 0;
  double gas = 0;
  for (auto _ : bench) {
    const auto start = Clock::now();
    auto compiled = wasm::compile(code);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!compiled) {
      std::fprintf(stderr, "%s\n", compiled.error().message.c_str());
      std::abort();
    }
    gas += static_cast<double>(code.size() * kDeployGasPerByte);
  }
  report(bench, seconds, gas, 0);
  bench.SetLabel(std::to_string(code.size()) + " bytes");
}
void BM_CompileWideBrTable(benchmark::State& bench) { compile_row(bench, wide_br_table()); }
void BM_CompileWideBranches(benchmark::State& bench) { compile_row(bench, wide_branches()); }
void BM_CompileWideBlockEnds(benchmark::State& bench) { compile_row(bench, wide_block_ends()); }
void BM_CompileWideBranchesAtAnOffset(benchmark::State& bench) {
  compile_row(bench, wide_branches_at_an_offset());
}
void BM_CompileBrTablesOverDistinctLists(benchmark::State& bench) {
  compile_row(bench, br_tables_over_distinct_lists());
}
void BM_CompileWideCallResults(benchmark::State& bench) { compile_row(bench, wide_call_results()); }
void BM_CompileWideCallsInDeadCode(benchmark::State& bench) {
  compile_row(bench, wide_calls_in_dead_code());
}
void BM_CompileBlocksOverDeepStack(benchmark::State& bench) {
  compile_row(bench, blocks_over_deep_stack());
}
void BM_CompileLocalSetsOverDeepStack(benchmark::State& bench) {
  compile_row(bench, local_sets_over_deep_stack());
}
void BM_CompileBranchesOverDeepStack(benchmark::State& bench) {
  compile_row(bench, branches_over_deep_stack());
}
void BM_CompileManyDeclaredLocals(benchmark::State& bench) {
  compile_row(bench, many_declared_locals());
}

BENCHMARK(BM_ArithmeticLoop)->UseRealTime();
BENCHMARK(BM_FillCopy16MiB)->UseRealTime();
BENCHMARK(BM_CallsInto50000Locals)->UseRealTime();
BENCHMARK(BM_CallsIntoOneLocal)->UseRealTime();
BENCHMARK(BM_DeepRecursion)->UseRealTime();
BENCHMARK(BM_MemoryGrowLoop)->UseRealTime();
BENCHMARK(BM_NestedBlocks)->UseRealTime();
BENCHMARK(BM_CallContractBigCalleeSmallBudget)->UseRealTime();
BENCHMARK(BM_CallContractBigCalleeWholeBudget)->UseRealTime();
BENCHMARK(BM_ManyFunctions)->UseRealTime();
BENCHMARK(BM_ManyFunctionsNested)->UseRealTime();
BENCHMARK(BM_CompileWideBrTable)->UseRealTime();
BENCHMARK(BM_CompileWideBranches)->UseRealTime();
BENCHMARK(BM_CompileWideBlockEnds)->UseRealTime();
BENCHMARK(BM_CompileWideBranchesAtAnOffset)->UseRealTime();
BENCHMARK(BM_CompileBrTablesOverDistinctLists)->UseRealTime();
BENCHMARK(BM_CompileWideCallResults)->UseRealTime();
BENCHMARK(BM_CompileWideCallsInDeadCode)->UseRealTime();
BENCHMARK(BM_CompileBlocksOverDeepStack)->UseRealTime();
BENCHMARK(BM_CompileLocalSetsOverDeepStack)->UseRealTime();
BENCHMARK(BM_CompileBranchesOverDeepStack)->UseRealTime();
BENCHMARK(BM_CompileManyDeclaredLocals)->UseRealTime();
BENCHMARK(BM_EmitLog16KiB)->UseRealTime();
BENCHMARK(BM_StorageWrite32KiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
