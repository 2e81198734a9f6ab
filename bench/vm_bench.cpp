// Contract runs through the call entry point with a warm module cache: an empty call (the cost
// of setting a run up), 1,000 storage writes through the journal, and a nested call; and the
// empty call in a new VM, with the engine built and the module compiled for the one run. The
// references, measured in the same run: the engine alone doing what a run asks of it for the
// same empty module (a new store, linking both imports to do-nothing host functions,
// instantiating, calling the export), and a bare call into an instance made once.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "../tests/vm/memory_state.h"
#include "vm/sandbox.h"
#include "wasm/engine.h"

namespace {

using namespace orvane;

constexpr std::string_view kImports = R"(
  (import "env" "storage_write" (func $storage_write (param i32 i32 i32 i32) (result i32)))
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

const core::Bytes kEmpty = module_text(R"((func (export "call")))");

// Keys 0..999 as 4-byte little-endian words, each written with a 32-byte value.
const core::Bytes kWrites = module_text(R"((memory (export "memory") 1)
  (func (export "call") (local $i i32)
    (loop $l
      (i32.store (i32.const 0) (local.get $i))
      (drop (call $storage_write (i32.const 0) (i32.const 4) (i32.const 64) (i32.const 32)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 1000))))))");

vm::ContractVm warm_vm(const core::Bytes& code) {
  vm::ContractVm vm = vm::new_vm();
  if (!vm::validate_module(vm, code)) std::abort();
  return vm;
}

void run_contract(benchmark::State& bench, const core::Bytes& code,
                  vm::testing::MemoryState& state) {
  const vm::ContractVm vm = warm_vm(code);
  vm::CallContext context;
  context.gas_limit = 100'000'000;
  context.contract = contract_address(1);
  for (auto _ : bench) {
    vm::ExecutionOutcome o = vm::call_contract_entry(vm, code, context, state);
    if (!o.success) std::abort();
    benchmark::DoNotOptimize(o);
  }
}

void BM_EmptyCall(benchmark::State& bench) {
  vm::testing::MemoryState state;
  run_contract(bench, kEmpty, state);
}
BENCHMARK(BM_EmptyCall);

// The same call in a new VM each time: the engine built and the module compiled for one run.
void BM_EmptyCallInANewVm(benchmark::State& bench) {
  vm::testing::MemoryState state;
  vm::CallContext context;
  context.gas_limit = 100'000'000;
  context.contract = contract_address(1);
  for (auto _ : bench) {
    vm::ExecutionOutcome o = vm::call_contract_entry(vm::new_vm(), kEmpty, context, state);
    if (!o.success) std::abort();
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_EmptyCallInANewVm);

// The same empty call with all 22 host functions imported, as a contract that uses them links.
void BM_EmptyCallAllImports(benchmark::State& bench) {
  constexpr std::string_view kAll = R"((module
    (import "env" "input_len" (func (result i32)))
    (import "env" "input_read" (func (param i32) (result i32)))
    (import "env" "return_write" (func (param i32 i32) (result i32)))
    (import "env" "scratch_len" (func (result i32)))
    (import "env" "scratch_read" (func (param i32) (result i32)))
    (import "env" "storage_read" (func (param i32 i32) (result i32)))
    (import "env" "storage_write" (func (param i32 i32 i32 i32) (result i32)))
    (import "env" "storage_delete" (func (param i32 i32) (result i32)))
    (import "env" "storage_has" (func (param i32 i32) (result i32)))
    (import "env" "caller" (func (param i32) (result i32)))
    (import "env" "contract_address" (func (param i32) (result i32)))
    (import "env" "call_value" (func (param i32) (result i32)))
    (import "env" "block_height" (func (result i64)))
    (import "env" "block_timestamp" (func (result i64)))
    (import "env" "block_hash" (func (param i32) (result i32)))
    (import "env" "tx_hash" (func (param i32) (result i32)))
    (import "env" "gas_left" (func (result i64)))
    (import "env" "emit_log" (func (param i32 i32 i32 i32) (result i32)))
    (import "env" "balance" (func (param i32 i32) (result i32)))
    (import "env" "transfer" (func (param i32 i32) (result i32)))
    (import "env" "call_contract" (func (param i32 i32 i32 i32 i64) (result i32)))
    (import "env" "revert" (func (param i32 i32)))
    (func (export "call"))))";
  vm::testing::MemoryState state;
  run_contract(bench, core::Bytes(kAll.begin(), kAll.end()), state);
}
BENCHMARK(BM_EmptyCallAllImports);

void BM_ThousandStorageWrites(benchmark::State& bench) {
  vm::testing::MemoryState state;
  run_contract(bench, kWrites, state);
}
BENCHMARK(BM_ThousandStorageWrites);

void BM_NestedCall(benchmark::State& bench) {
  vm::testing::MemoryState state;
  state.code[contract_address(2)] = kEmpty;
  std::string target_data = "(data (i32.const 0) \"";
  for (std::uint8_t b : contract_address(2).bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    target_data += {'\\', kHex[b >> 4], kHex[b & 15]};
  }
  target_data += "\")";
  const core::Bytes caller = module_text(R"((memory (export "memory") 1))" + target_data + R"(
    (func (export "call")
      (drop (call $call_contract (i32.const 0) (i32.const 0) (i32.const 0) (i32.const -1) (i64.const 0)))))");
  run_contract(bench, caller, state);
}
BENCHMARK(BM_NestedCall);

// The empty call of a contract as large as a deployment may be (128 KiB), most of it one custom
// section: finding the cached module looks at every byte of the code on each call.
core::Bytes large_empty_contract() {
  // (module (func (export "call"))) with a custom section "pad" in front of its sections.
  const core::Bytes sections = {0x01, 0x04, 0x01, 0x60, 0x00, 0x00,  // type () -> ()
                                0x03, 0x02, 0x01, 0x00,              // func 0: type 0
                                0x07, 0x08, 0x01, 0x04, 'c',  'a',
                                'l',  'l',  0x00, 0x00,               // export call
                                0x0A, 0x04, 0x01, 0x02, 0x00, 0x0B};  // empty body
  const std::size_t total = std::size_t{128} << 10;
  const std::size_t payload = total - 8 - sections.size() - 1 - 3 - 4;  // header, id, size, name
  core::Bytes code = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x00};
  const std::size_t size = payload + 4;  // the name's length byte and "pad"
  code.push_back(static_cast<std::uint8_t>(0x80 | (size & 0x7F)));
  code.push_back(static_cast<std::uint8_t>(0x80 | ((size >> 7) & 0x7F)));
  code.push_back(static_cast<std::uint8_t>(size >> 14));
  code.insert(code.end(), {0x03, 'p', 'a', 'd'});
  for (std::size_t i = 0; i < payload; ++i) code.push_back(static_cast<std::uint8_t>(i * 131));
  code.insert(code.end(), sections.begin(), sections.end());
  return code;
}

void BM_EmptyCallLargeCode(benchmark::State& bench) {
  vm::testing::MemoryState state;
  const core::Bytes code = large_empty_contract();
  if (code.size() != std::size_t{128} << 10) std::abort();
  run_contract(bench, code, state);
}
BENCHMARK(BM_EmptyCallLargeCode);

wasm::ModuleHandle compiled(const core::Bytes& code) {
  auto module = wasm::compile(code);
  if (!module) std::abort();
  return *module;
}

wasm::Linker do_nothing_linker() {
  using wasm::ValType;
  wasm::Linker linker;
  auto nothing = [](wasm::Caller&, std::span<const wasm::Value>,
                    std::span<wasm::Value> results) -> std::expected<void, wasm::HostError> {
    results[0] = wasm::Value::i32(0);
    return {};
  };
  if (!linker.define_host(
          "env", "storage_write",
          wasm::FuncType{{ValType::I32, ValType::I32, ValType::I32, ValType::I32}, {ValType::I32}},
          nothing) ||
      !linker.define_host(
          "env", "call_contract",
          wasm::FuncType{{ValType::I32, ValType::I32, ValType::I32, ValType::I32, ValType::I64},
                         {ValType::I32}},
          nothing))
    std::abort();
  return linker;
}

void BM_EngineEmptyRun(benchmark::State& bench) {
  const wasm::ModuleHandle module = compiled(kEmpty);
  const wasm::Linker linker = do_nothing_linker();
  for (auto _ : bench) {
    wasm::Store store;
    store.set_fuel(100'000'000);
    auto instance = linker.instantiate(store, module);
    if (!instance) std::abort();
    auto results = store.call((*instance)->get_func("call"), {});
    if (!results) std::abort();
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_EngineEmptyRun);

void BM_EngineEmptyCallOnly(benchmark::State& bench) {
  const wasm::ModuleHandle module = compiled(kEmpty);
  const wasm::Linker linker = do_nothing_linker();
  wasm::Store store;
  store.set_fuel(UINT64_MAX);
  auto instance = linker.instantiate(store, module);
  if (!instance) std::abort();
  wasm::FuncInstance* call = (*instance)->get_func("call");
  for (auto _ : bench) {
    auto results = store.call(call, {});
    if (!results) std::abort();
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_EngineEmptyCallOnly);

}  // namespace

BENCHMARK_MAIN();
