// Whole runs through the entry points: every outcome text and code, gas_used in each case, and
// what a failed run keeps and undoes. Fuel figures are counted by hand: one per executed
// instruction except nop, drop, block, loop, else, end, unreachable and return.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vm/sandbox.h"
#include "vm/vm_fixture.h"

namespace orvane::vm::testing {
namespace {

CallContext context_with(std::uint64_t gas_limit, core::Bytes input = {}) {
  CallContext c;
  c.gas_limit = gas_limit;
  c.input = std::move(input);
  c.contract = contract_at(0xC1);
  c.caller = account(0xA1);
  return c;
}

ExecutionOutcome call(const core::Bytes& code, std::uint64_t gas_limit, MemoryState& state,
                      core::Bytes input = {}) {
  return call_contract_entry(new_vm(), code, context_with(gas_limit, std::move(input)), state);
}

ExecutionOutcome call(const core::Bytes& code, std::uint64_t gas_limit = 100'000) {
  MemoryState state;
  return call(code, gas_limit, state);
}

void expect_failure(const ExecutionOutcome& o, std::string_view error, int code,
                    std::uint64_t gas_used) {
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.error.value_or("<none>"), error);
  EXPECT_EQ(o.error_code, code);
  EXPECT_EQ(o.gas_used, gas_used);
  EXPECT_EQ(o.gas_refund, 0u);
}

constexpr std::string_view kMemory = R"((memory (export "memory") 1))";

TEST(Sandbox, LimitNotAboveIntrinsicCostRunsNothing) {
  MemoryState state;
  ContractVm vm = new_vm();
  // Not even compiled: the code is no module at all.
  auto o = call_contract_entry(vm, text_bytes("not a module"),
                               context_with(1'000 + 3 * 10, text_bytes("abc")), state);
  expect_failure(o, "out of gas: intrinsic cost 1030 exceeds the 1030 gas limit", -2, 1'030);
  EXPECT_TRUE(o.return_data.empty());
  EXPECT_TRUE(o.logs.empty());
  EXPECT_EQ(vm.sandbox->cached_modules(), 0u);
  o = call_contract_entry(vm, text_bytes("not a module"), context_with(5), state);
  expect_failure(o, "out of gas: intrinsic cost 1000 exceeds the 5 gas limit", -2, 5);
}

// A deployment of code of length L with input length I needs a limit above 1000 + 20 L + 10 I;
// an empty () -> () deploy export then costs nothing more.
TEST(Sandbox, DeploymentIntrinsicCost) {
  const core::Bytes code = text_bytes(R"((module (func (export "deploy"))))");
  const core::Bytes input = text_bytes("ctor-ar");
  const std::uint64_t intrinsic = 1'000 + 20 * code.size() + 10 * input.size();
  MemoryState state;
  ContractVm vm = new_vm();
  auto refused = deploy_contract_entry(vm, code, context_with(intrinsic, input), state);
  expect_failure(refused,
                 "out of gas: intrinsic cost " + std::to_string(intrinsic) + " exceeds the " +
                     std::to_string(intrinsic) + " gas limit",
                 -2, intrinsic);
  auto ran = deploy_contract_entry(vm, code, context_with(intrinsic + 1, input), state);
  EXPECT_TRUE(ran.success) << ran.error.value_or("");
  EXPECT_EQ(ran.gas_used, intrinsic);
  // The deploy entry runs "deploy", not "call".
  auto no_deploy = deploy_contract_entry(vm, text_bytes(R"((module (func (export "call"))))"),
                                         context_with(1'000'000), state);
  EXPECT_EQ(no_deploy.error.value_or(""),
            "contract exports no `deploy` with signature () -> i32 or () -> ()");
}

TEST(Sandbox, InvalidModule) {
  const core::Bytes code = text_bytes("(module (func (export \"call\")");
  auto engine = wasm::compile(code);
  ASSERT_FALSE(engine.has_value());
  expect_failure(call(code, 50'000), "invalid wasm module: " + engine.error().message, -1, 1'000);
  ContractVm vm = new_vm();
  auto v = validate_module(vm, code);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), SandboxError::fault("invalid wasm module: " + engine.error().message));
  EXPECT_EQ(vm.sandbox->cached_modules(), 0u);
}

TEST(Sandbox, ExportsOfEitherTypeRun) {
  auto plain = call(text_bytes(R"((module (func (export "call"))))"));
  EXPECT_TRUE(plain.success);
  EXPECT_EQ(plain.error_code, 0);
  EXPECT_FALSE(plain.error.has_value());
  EXPECT_EQ(plain.gas_used, 1'000u);
  auto zero = call(text_bytes(R"((module (func (export "call") (result i32) (i32.const 0))))"));
  EXPECT_TRUE(zero.success);
  EXPECT_EQ(zero.gas_used, 1'001u);
}

// The start function is metered: its const counts towards gas_used though no export ran.
TEST(Sandbox, NoExportOfEitherType) {
  const char* kWrongType = R"((module (func $s (drop (i32.const 1))) (start $s)
    (func (export "call") (param i32) (result i32) (local.get 0))))";
  expect_failure(call(text_bytes(kWrongType)),
                 "contract exports no `call` with signature () -> i32 or () -> ()", -1, 1'001);
  expect_failure(call(text_bytes(R"((module (global (export "call") i32 (i32.const 0))))")),
                 "contract exports no `call` with signature () -> i32 or () -> ()", -1, 1'000);
}

TEST(Sandbox, GasExhaustedInAHostFunction) {
  // One unit of fuel: the call instruction takes it, input_len cannot pay its 20.
  const core::Bytes code = contract(R"((func (export "call") (drop (call $input_len))))");
  expect_failure(call(code, 1'001), "out of gas: out of gas", -2, 1'001);
  expect_failure(call(code, 1'020), "out of gas: out of gas", -2, 1'020);
  // 1 + 20 is exactly enough.
  auto enough = call(code, 1'021);
  EXPECT_TRUE(enough.success);
  EXPECT_EQ(enough.gas_used, 1'021u);
}

TEST(Sandbox, FuelExhaustedByTheCode) {
  expect_failure(call(text_bytes(R"((module (func (export "call") (loop $l (br $l)))))"), 7'777),
                 "out of gas: fuel exhausted", -2, 7'777);
  // In the start function as well.
  expect_failure(
      call(text_bytes(R"((module (func $s (loop $l (br $l))) (start $s) (func (export "call"))))"),
           2'000),
      "out of gas: fuel exhausted", -2, 2'000);
}

TEST(Sandbox, RevertAndFaultAndStatus) {
  // const, const, call; revert is free.
  expect_failure(call(contract(std::string(kMemory) + R"((data (i32.const 0) "nope")
    (func (export "call") (result i32) (call $revert (i32.const 0) (i32.const 4)) (i32.const 0)))")),
                 "contract revert: nope", -3, 1'003);
  // const, call, then the 20 is charged before the bad pointer is found.
  expect_failure(call(contract(std::string(kMemory) +
                               R"((func (export "call") (drop (call $caller (i32.const -1)))))")),
                 "vm fault: negative pointer", -1, 1'022);
  expect_failure(call(text_bytes(R"((module (func (export "call") (result i32) (i32.const 7))))")),
                 "contract returned status 7", -3, 1'001);
  expect_failure(call(text_bytes(R"((module (func (export "call") (result i32) (i32.const -5))))")),
                 "contract returned status -5", -3, 1'001);
}

struct TrapCase {
  const char* name;
  const char* body;
  const char* shown;
};

TEST(Sandbox, TrapsShowTheEngineText) {
  const TrapCase cases[] = {
      {"stack", "(call $recurse)", "call stack exhausted"},
      {"memory", "(drop (i32.load (i32.const 65533)))", "out of bounds memory access"},
      {"table", "(call_indirect (type $v) (i32.const 2))",
       "undefined element: out of bounds table access"},
      {"null_element", "(call_indirect (type $v) (i32.const 0))", "uninitialized element"},
      {"signature", "(call_indirect (type $i) (i32.const 7) (i32.const 1))",
       "indirect call type mismatch"},
      {"overflow", "(drop (i32.div_s (i32.const 0x80000000) (i32.const -1)))", "integer overflow"},
      {"divide", "(drop (i64.rem_u (i64.const 1) (i64.const 0)))", "integer divide by zero"},
      {"conversion", "(drop (i32.trunc_f32_s (f32.const nan)))", "invalid conversion to integer"},
      {"unreachable", "unreachable", "wasm `unreachable` instruction executed"},
  };
  for (const TrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wat = std::string(R"((module (type $v (func)) (type $i (func (param i32)))
      (memory (export "memory") 1) (table 2 funcref) (elem (i32.const 1) $target)
      (func $target) (func $recurse (call $recurse))
      (func (export "call") )") +
                            c.body + "))";
    auto o = call(text_bytes(wat), 10'000'000);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.error.value_or(""), std::string("trap: wasm trap: ") + c.shown);
    EXPECT_EQ(o.error_code, -1);
    EXPECT_LT(o.gas_used, 10'000'000u);
  }
  // Fuel up to and including the trapping instruction: const, const, rem_u.
  EXPECT_EQ(
      call(text_bytes(
               R"((module (func (export "call") (drop (i64.rem_u (i64.const 1) (i64.const 0))))))"))
          .gas_used,
      1'003u);
}

// Host functions placed in the contract's own table are called through call_indirect under their
// signature, at the cost of calling them directly, and refused under another one.
TEST(Sandbox, HostFunctionsThroughTheTable) {
  const std::string table = R"((type $i32 (func (result i32))) (type $i64 (func (result i64)))
    (table 2 funcref) (elem (i32.const 0) $input_len $block_height))";
  const core::Bytes through_table = contract(table + R"((func (export "call") (result i32)
    (drop (call_indirect (type $i64) (i32.const 1)))
    (call_indirect (type $i32) (i32.const 0))))");
  const core::Bytes direct = contract(R"((func (export "call") (result i32)
    (drop (call $block_height)) (drop (i32.const 1)) (drop (i32.const 0)) (call $input_len)))");
  MemoryState state;
  const ExecutionOutcome reference = call(direct, 100'000, state, text_bytes("abc"));
  // The status is the input's length, as input_len reported it.
  expect_failure(reference, "contract returned status 3", -3, reference.gas_used);
  expect_failure(call(through_table, 100'000, state, text_bytes("abc")),
                 "contract returned status 3", -3, reference.gas_used);
  // const and the refused call_indirect.
  expect_failure(
      call(contract(
               table +
               R"((func (export "call") (result i32) (call_indirect (type $i32) (i32.const 1))))"),
           100'000, state),
      "trap: wasm trap: indirect call type mismatch", -1, 1'002);
}

TEST(Sandbox, InstantiationFailuresShowTheEngineText) {
  expect_failure(
      call(text_bytes(R"((module (import "env" "nope" (func)) (func (export "call"))))")),
      "unknown import: `env::nope` has not been defined", -1, 1'000);
  expect_failure(
      call(text_bytes(
          R"((module (import "env" "input_len" (func (result i64))) (func (export "call"))))")),
      "incompatible import type for `env::input_len`", -1, 1'000);
  expect_failure(
      call(text_bytes(
          R"((module (import "other" "input_len" (func (result i32))) (func (export "call"))))")),
      "unknown import: `other::input_len` has not been defined", -1, 1'000);
  // A trap in the start function is a trap: const, const, div_u.
  expect_failure(
      call(text_bytes(R"((module (func $s (drop (i32.div_u (i32.const 1) (i32.const 0)))) (start $s)
    (func (export "call"))))")),
      "trap: wasm trap: integer divide by zero", -1, 1'003);
}

TEST(Sandbox, EveryHostFunctionLinks) {
  auto o = call(contract(R"((func (export "call")))"));
  EXPECT_TRUE(o.success) << o.error.value_or("");
}

// 16 MiB per memory: 256 pages instantiate, 257 do not, and growth past the limit reports -1
// to the guest instead of trapping.
TEST(Sandbox, MemoryIsLimitedTo16MiB) {
  // Instantiation and growth are paid per page.
  EXPECT_TRUE(
      call(text_bytes(R"((module (memory 256) (func (export "call"))))"), 3'000'000).success);
  expect_failure(call(text_bytes(R"((module (memory 257) (func (export "call"))))")),
                 "memory minimum size of 257 pages exceeds memory limits", -1, 1'000);
  auto grown = call(text_bytes(R"((module (memory 255)
    (func (export "call") (result i32)
      (if (i32.ne (memory.grow (i32.const 1)) (i32.const 255)) (then (return (i32.const 1))))
      (i32.ne (memory.grow (i32.const 1)) (i32.const -1)))))"),
                    3'000'000);
  EXPECT_TRUE(grown.success) << grown.error.value_or("");
}

// All tables of a run together hold at most 1,048,576 elements: a larger minimum, in one table
// or summed over several, fails instantiation; table.grow past it returns -1.
TEST(Sandbox, TableElementsAreBoundedPerRun) {
  // Instantiation and growth are paid per element.
  EXPECT_TRUE(
      call(text_bytes(R"((module (table 1048576 funcref) (func (export "call"))))"), 2'000'000)
          .success);
  expect_failure(call(text_bytes(R"((module (table 1048577 funcref) (func (export "call"))))")),
                 "table minimum size of 1048577 elements exceeds table limits", -1, 1'000);
  expect_failure(
      call(text_bytes(
          R"((module (table 600000 funcref) (table 448577 externref) (func (export "call"))))")),
      "table minimum size of 448577 elements exceeds table limits", -1, 1'000);
  auto grown = call(text_bytes(R"((module (table $a 600000 funcref) (table $b 400000 externref)
    (func (export "call") (result i32)
      (if (i32.ne (table.grow $b (ref.null extern) (i32.const 48577)) (i32.const -1)) (then (return (i32.const 1))))
      (if (i32.ne (table.grow $a (ref.null func) (i32.const 48576)) (i32.const 600000)) (then (return (i32.const 2))))
      (if (i32.ne (table.grow $b (ref.null extern) (i32.const 1)) (i32.const -1)) (then (return (i32.const 3))))
      (i32.ne (table.size $a) (i32.const 648576)))))"),
                    2'000'000);
  EXPECT_TRUE(grown.success) << grown.error.value_or("");
}

TEST(Sandbox, AtMostTenThousandTables) {
  auto tables = [](int n) {
    std::string wat = "(module";
    for (int i = 0; i < n; ++i) wat += " (table 0 funcref)";
    return text_bytes(wat + " (func (export \"call\")))");
  };
  EXPECT_TRUE(call(tables(10'000), 1'000'000).success);
  expect_failure(call(tables(10'001), 1'000'000), "table count exceeds the store's limit", -1,
                 1'000);
}

TEST(Sandbox, TextAndBinaryFormsRunAlike) {
  // (module (memory (export "memory") 1) (func (export "call") (result i32) i32.const 7))
  const core::Bytes binary = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00,  // header
                              0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7F,        // type () -> i32
                              0x03, 0x02, 0x01, 0x00,                          // func 0: type 0
                              0x05, 0x03, 0x01, 0x00, 0x01,                    // memory min 1
                              0x07, 0x11, 0x02, 0x06, 'm',  'e',  'm',  'o',
                              'r',  'y',  0x02, 0x00,                           // export memory
                              0x04, 'c',  'a',  'l',  'l',  0x00, 0x00,         // export call
                              0x0A, 0x06, 0x01, 0x04, 0x00, 0x41, 0x07, 0x0B};  // i32.const 7
  const core::Bytes text = text_bytes(
      R"((module (memory (export "memory") 1) (func (export "call") (result i32) i32.const 7)))");
  ContractVm vm = new_vm();
  ASSERT_TRUE(validate_module(vm, binary).has_value());
  ASSERT_TRUE(validate_module(vm, text).has_value());
  for (const core::Bytes* code : {&binary, &text}) {
    MemoryState state;
    expect_failure(call_contract_entry(vm, *code, context_with(2'000), state),
                   "contract returned status 7", -3, 1'001);
  }
}

TEST(Sandbox, ModulesAreCompiledOncePerCode) {
  ContractVm vm = new_vm();
  const core::Bytes code = text_bytes(R"((module (func (export "call"))))");
  auto first = vm.sandbox->compile_cached(code);
  auto second = vm.sandbox->compile_cached(code);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->get(), second->get());
  ASSERT_TRUE(validate_module(vm, code).has_value());
  EXPECT_EQ(vm.sandbox->cached_modules(), 1u);
  // The cache's bound counts the copy of the code it keeps beside the module.
  EXPECT_EQ(vm.sandbox->cached_bytes(), wasm::compiled_size(**first) + code.size());
  // A copy of the VM shares the cache; a new VM starts empty.
  ContractVm copy = vm;
  ASSERT_TRUE(validate_module(copy, text_bytes(R"((module))")).has_value());
  EXPECT_EQ(vm.sandbox->cached_modules(), 2u);
  EXPECT_EQ(new_vm().sandbox->cached_modules(), 0u);
}

// A cached module is only ever handed out for the very bytes it was compiled from: code that
// differs in its first, a middle or its last byte, or in length, is compiled on its own, and
// the cache keeps its own copy of the code rather than looking at the caller's buffer.
TEST(Sandbox, CacheHitsOnlyOnTheSameBytes) {
  // Long enough for the fingerprint's 64-byte blocks, a 16-byte step and a tail.
  const std::string base =
      R"( (module (func (export "call") (result i32) (i32.const 1)) (func $a) (func $bcdefg)) )";
  ASSERT_EQ(base.size(), 64u + 16u + 5u);
  const std::size_t digit = base.find('1');
  auto changed = [&](std::size_t at, char to) {
    std::string s = base;
    s[at] = to;
    return s;
  };
  struct Variant {
    const char* name;
    std::string text;
    const char* status;  // what the run returns
  };
  const Variant variants[] = {
      {"first byte", changed(0, '\n'), "contract returned status 1"},
      {"middle byte", changed(digit, '2'), "contract returned status 2"},
      {"a byte past the first block", changed(base.find("$b") + 1, 'x'),
       "contract returned status 1"},
      {"last byte", changed(base.size() - 1, '\t'), "contract returned status 1"},
      {"one byte longer", base + " ", "contract returned status 1"},
      {"one byte shorter", base.substr(0, base.size() - 1), "contract returned status 1"},
  };
  ContractVm vm = new_vm();
  auto original = vm.sandbox->compile_cached(text_bytes(base));
  ASSERT_TRUE(original.has_value());
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    auto module = vm.sandbox->compile_cached(text_bytes(v.text));
    ASSERT_TRUE(module.has_value());
    EXPECT_NE(module->get(), original->get());
    EXPECT_EQ(vm.sandbox->compile_cached(text_bytes(v.text))->get(), module->get());
    MemoryState state;
    EXPECT_EQ(
        call_contract_entry(vm, text_bytes(v.text), context_with(10'000), state).error.value_or(""),
        v.status);
  }
  EXPECT_EQ(vm.sandbox->cached_modules(), 1u + std::size(variants));

  // The caller's buffer changes after the module was cached: the new content is new code.
  core::Bytes buffer = text_bytes(base);
  EXPECT_EQ(vm.sandbox->compile_cached(buffer)->get(), original->get());
  buffer[digit] = '3';
  MemoryState state;
  EXPECT_EQ(call_contract_entry(vm, buffer, context_with(10'000), state).error.value_or(""),
            "contract returned status 3");
  EXPECT_EQ(vm.sandbox->compile_cached(text_bytes(base))->get(), original->get());
}

// Code that callers submit cannot grow the cache past its bound; the module in use stays.
TEST(Sandbox, CacheStaysWithinItsBoundAndKeepsTheModuleInUse) {
  auto numbered = [](int n) {
    return text_bytes(
        fmt::format(R"((module (func (export "call")) (func (result i32) (i32.const {}))))", n));
  };
  const core::Bytes hot_code = text_bytes(R"((module (func (export "call") (nop))))");
  auto probe = wasm::compile(numbered(0));
  ASSERT_TRUE(probe.has_value());
  const std::size_t one = wasm::compiled_size(**probe);
  const std::size_t limit = 10 * one;
  auto sandbox = std::make_shared<Sandbox>(build_engine(), limit);

  auto hot = sandbox->compile_cached(hot_code);
  ASSERT_TRUE(hot.has_value());
  std::vector<wasm::ModuleHandle> submitted;
  for (int n = 1; n <= 100; ++n) {
    auto module = sandbox->compile_cached(numbered(n));
    ASSERT_TRUE(module.has_value());
    submitted.push_back(*module);
    EXPECT_LE(sandbox->cached_bytes(), limit) << n;
    auto again = sandbox->compile_cached(hot_code);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), hot->get()) << "the module in use was evicted after " << n;
  }
  EXPECT_GE(sandbox->cached_modules(), 5u);
  EXPECT_LT(sandbox->cached_modules(), 12u);
  // The least recently used went first: the oldest submission is compiled anew, the newest
  // is still the cached one.
  EXPECT_NE(sandbox->compile_cached(numbered(1))->get(), submitted.front().get());
  EXPECT_EQ(sandbox->compile_cached(numbered(100))->get(), submitted.back().get());

  // A module larger than the whole cache is compiled but not kept, and evicts nothing.
  auto tiny = std::make_shared<Sandbox>(build_engine(), one / 2);
  auto big = tiny->compile_cached(numbered(1));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(tiny->cached_modules(), 0u);
  EXPECT_EQ(tiny->cached_bytes(), 0u);
}

TEST(Sandbox, CacheServesRacingThreads) {
  ContractVm vm = new_vm();
  const core::Bytes code = contract(R"((func (export "call") (result i32) (i32.const 0)))");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      MemoryState state;
      ok[t] = call_contract_entry(vm, code, context_with(10'000), state).success ? 1 : 0;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
  EXPECT_EQ(vm.sandbox->cached_modules(), 1u);
}

// Every change of a failed run is undone; its return data and logs stay in the outcome.
TEST(Sandbox, FailedRunRollsBackButKeepsReturnDataAndLogs) {
  const std::string body = std::string(kMemory) + data_at(100, account(0xB0).bytes) + R"(
    (data (i32.const 0) "keyvaltopic\05")
    (func (export "call") (result i32)
      (drop (call $storage_write (i32.const 0) (i32.const 3) (i32.const 3) (i32.const 3)))
      (drop (call $transfer (i32.const 100) (i32.const 11)))
      (drop (call $emit_log (i32.const 6) (i32.const 5) (i32.const 3) (i32.const 3)))
      (drop (call $return_write (i32.const 3) (i32.const 3)))
      (call $input_len)))";
  const core::Bytes code = contract(body);
  MemoryState state;
  state.balances[contract_at(0xC1)] = 100;
  state.put_text(contract_at(0xC1), "key", "old");
  auto failed = call(code, 1'000'000, state, text_bytes("xy"));  // returns status 2
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error.value_or(""), "contract returned status 2");
  EXPECT_EQ(to_text(failed.return_data), "val");
  ASSERT_EQ(failed.logs.size(), 1u);
  EXPECT_EQ(failed.logs[0].topics, std::vector<core::Bytes>{text_bytes("topic")});
  EXPECT_EQ(state.text_at(contract_at(0xC1), "key"), "old");
  EXPECT_EQ(state.balances[contract_at(0xC1)], 100u);
  EXPECT_EQ(state.balances[account(0xB0)], 0u);

  auto kept = call(code, 1'000'000, state);  // empty input: status 0
  EXPECT_TRUE(kept.success) << kept.error.value_or("");
  EXPECT_EQ(state.text_at(contract_at(0xC1), "key"), "val");
  EXPECT_EQ(state.balances[contract_at(0xC1)], 95u);
  EXPECT_EQ(state.balances[account(0xB0)], 5u);
  // Out of gas after the same work undoes it as well: the limit pays for everything up to the
  // final input_len and no more.
  state.put_text(contract_at(0xC1), "key", "old");
  auto starved = call(code, kept.gas_used - 1, state);
  expect_failure(starved, "out of gas: out of gas", -2, kept.gas_used - 1);
  EXPECT_EQ(state.text_at(contract_at(0xC1), "key"), "old");
  EXPECT_EQ(state.balances[contract_at(0xC1)], 95u);
}

// The run sees the call context through the host functions.
TEST(Sandbox, RunSeesItsCallContext) {
  const core::Bytes code = contract(std::string(kMemory) + R"(
    (func (export "call")
      (drop (call $caller (i32.const 0)))
      (drop (call $call_value (i32.const 42)))
      (drop (call $block_hash (i32.const 58)))
      (drop (call $tx_hash (i32.const 90)))
      (i64.store (i32.const 122) (call $block_height))
      (i64.store (i32.const 130) (call $block_timestamp))
      (drop (call $contract_address (i32.const 138)))
      (drop (call $input_read (i32.const 180)))
      (drop (call $return_write (i32.const 0) (i32.add (i32.const 180) (call $input_len))))))");
  CallContext ctx = context_with(1'000'000, text_bytes("args"));
  ctx.value = core::Amount{258};
  ctx.block_hash.bytes.fill(0xB1);
  ctx.tx_hash.bytes.fill(0x71);
  ctx.block_height = 513;
  ctx.block_timestamp = 1'234;
  MemoryState state;
  auto o = call_contract_entry(new_vm(), code, ctx, state);
  ASSERT_TRUE(o.success) << o.error.value_or("");
  ASSERT_EQ(o.return_data.size(), 184u);
  const core::Bytes& r = o.return_data;
  EXPECT_EQ(core::Bytes(r.begin(), r.begin() + 42), raw(account(0xA1)));
  EXPECT_EQ(core::Bytes(r.begin() + 42, r.begin() + 58),
            (core::Bytes{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(core::Bytes(r.begin() + 58, r.begin() + 90), core::Bytes(32, 0xB1));
  EXPECT_EQ(core::Bytes(r.begin() + 90, r.begin() + 122), core::Bytes(32, 0x71));
  EXPECT_EQ(core::Bytes(r.begin() + 122, r.begin() + 130), (core::Bytes{1, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(core::Bytes(r.begin() + 130, r.begin() + 138),
            (core::Bytes{0xD2, 4, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(core::Bytes(r.begin() + 138, r.begin() + 180), raw(contract_at(0xC1)));
  EXPECT_EQ(to_text(core::Bytes(r.begin() + 180, r.end())), "args");
}

// The run starts with fuel = limit - intrinsic: gas_left after const-free code is that minus
// the call instruction and its own 20.
TEST(Sandbox, RunStartsWithTheLimitLessTheIntrinsicCost) {
  const core::Bytes code = contract(std::string(kMemory) + R"(
    (func (export "call") (i64.store (i32.const 0) (call $gas_left)) (drop (call $return_write (i32.const 0) (i32.const 8)))))");
  MemoryState state;
  auto o = call(code, 50'000, state, text_bytes("12345"));
  ASSERT_TRUE(o.success) << o.error.value_or("");
  const std::uint64_t start = 50'000 - 1'050;
  const std::uint64_t left = start - 2 - 20;  // i32.const 0, call
  core::Bytes expected(8);
  for (int i = 0; i < 8; ++i) expected[i] = static_cast<std::uint8_t>(left >> (8 * i));
  EXPECT_EQ(o.return_data, expected);
  // i32.const, call, gas_left's 20, i64.store, const, const, call, 8 x 5 + 20.
  EXPECT_EQ(o.gas_used, 1'050u + 2 + 20 + 1 + 3 + 60);
}

// Runs of one sandbox share nothing: each starts from the module's own memory, globals and
// tables and an empty host state, whatever the run before it (a plain one, one that trapped, or
// a nested one of the same code) left behind. The probe reports what it starts with, then
// changes all of it: memory word 100, the global (7), the table (one null element), the
// scratch buffer; with input it traps afterwards.
TEST(Sandbox, EveryRunStartsFresh) {
  const core::Bytes probe = contract(std::string(kMemory) + R"(
    (global $g (mut i32) (i32.const 7))
    (table $t 1 funcref)
    (elem declare func $f)
    (elem $passive funcref (ref.func $f))
    (func $f)
    (data (i32.const 200) "k")
    (data $passive "p")
    (func (export "call")
      (i32.store (i32.const 0) (i32.load (i32.const 100)))
      (i32.store (i32.const 4) (global.get $g))
      (i32.store (i32.const 8) (table.size $t))
      (i32.store (i32.const 12) (ref.is_null (table.get $t (i32.const 0))))
      (i32.store (i32.const 16) (call $scratch_len))
      (drop (call $return_write (i32.const 0) (i32.const 20)))
      (drop (call $emit_log (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0)))
      (i32.store (i32.const 100) (i32.const 0xDEAD))
      (global.set $g (i32.const 99))
      (table.set $t (i32.const 0) (ref.func $f))
      (drop (table.grow $t (ref.func $f) (i32.const 3)))
      (drop (call $storage_read (i32.const 200) (i32.const 1)))
      ;; Trap when an earlier run's drops show.
      (memory.init $passive (i32.const 400) (i32.const 0) (i32.const 1))
      (data.drop $passive)
      (table.init $t $passive (i32.const 0) (i32.const 0) (i32.const 1))
      (elem.drop $passive)
      (if (call $input_len) (then unreachable))))");
  const core::Address top = contract_at(0xC1), nested = contract_at(0xC2),
                      outer = contract_at(0xC3);
  // The outer contract calls the probe at `nested` and hands back what the probe returned.
  const core::Bytes caller = contract(std::string(kMemory) + data_at(0, nested.bytes) + R"(
    (func (export "call") (result i32)
      (drop (call $call_contract (i32.const 0) (i32.const 0) (i32.const 0) (i32.const -1) (i64.const 0)))
      (drop (call $scratch_read (i32.const 300)))
      (drop (call $return_write (i32.const 300) (i32.const 20)))
      (i32.const 0)))");
  // Word 100 = 0, the global 7, table size 1, element 0 null, scratch empty.
  const core::Bytes fresh = {0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};

  const ContractVm vm = new_vm();
  MemoryState state;
  for (const core::Address& a : {top, nested}) state.put_text(a, "k", "value");
  state.code[nested] = probe;
  auto run = [&](const core::Bytes& code, const core::Address& at, std::string_view input = {}) {
    CallContext c = context_with(1'000'000, text_bytes(input));
    c.contract = at;
    return call_contract_entry(vm, code, c, state);
  };
  struct Step {
    const char* what;
    const core::Bytes& code;
    core::Address at;
    std::string_view input;
  };
  const Step steps[] = {
      {"first run", probe, top, ""},
      {"second run", probe, top, ""},
      {"run that traps", probe, top, "x"},
      {"run after a trap", probe, top, ""},
      {"nested run of the same code", caller, outer, ""},
      {"second nested run", caller, outer, ""},
      {"top-level run after nested ones", probe, top, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const ExecutionOutcome o = run(step.code, step.at, step.input);
    if (!step.input.empty()) {
      EXPECT_FALSE(o.success);
      EXPECT_EQ(o.error.value_or(""), "trap: wasm trap: wasm `unreachable` instruction executed");
    } else {
      EXPECT_TRUE(o.success) << o.error.value_or("");
    }
    EXPECT_EQ(o.return_data, fresh);
    EXPECT_EQ(o.logs.size(), 1u);
  }
}

// Runs of one thread reuse the value and frame stacks of finished stores. A run that leaves every
// slot of a deep recursion set (and then traps, so nothing unwinds them) must not show those
// values to a later one, top-level or nested: a later run's locals are zero however deep it goes.
TEST(Sandbox, NoRunSeesTheStackOfAnEarlierOne) {
  std::string dirty_sets, clean_sum = "(i64.const 0)";
  for (int i = 0; i < 16; ++i) {
    dirty_sets += fmt::format("(local.set $l{} (i64.const -1))", i);
    clean_sum = fmt::format("(i64.or {} (local.get $l{}))", clean_sum, i);
  }
  constexpr std::string_view kLocals =
      "(local $l0 i64) (local $l1 i64) (local $l2 i64) (local $l3 i64) "
      "(local $l4 i64) (local $l5 i64) (local $l6 i64) (local $l7 i64) "
      "(local $l8 i64) (local $l9 i64) (local $l10 i64) (local $l11 i64) "
      "(local $l12 i64) (local $l13 i64) (local $l14 i64) (local $l15 i64)";
  // With input: fills 300 frames with all-ones locals and traps at the bottom. Without: returns
  // the OR of every local of 300 frames, as 8 bytes.
  const core::Bytes probe =
      contract(std::string(kMemory) + fmt::format(R"(
    (func $dirty (param $n i32) {0}
      {1}
      (if (local.get $n) (then (call $dirty (i32.sub (local.get $n) (i32.const 1)))) (else unreachable)))
    (func $clean (param $n i32) (result i64) {0}
      (i64.or {2}
        (if (result i64) (local.get $n)
          (then (call $clean (i32.sub (local.get $n) (i32.const 1))))
          (else (i64.const 0)))))
    (func (export "call")
      (if (call $input_len) (then (call $dirty (i32.const 300))))
      (i64.store (i32.const 0) (call $clean (i32.const 300)))
      (drop (call $return_write (i32.const 0) (i32.const 8)))))",
                                                  kLocals, dirty_sets, clean_sum));
  const core::Address top = contract_at(0xC1), nested = contract_at(0xC2),
                      outer = contract_at(0xC3);
  // Calls the probe with its own input and hands back the probe's 8 bytes; status 1 when the
  // probe failed.
  const core::Bytes caller = contract(std::string(kMemory) + data_at(0, nested.bytes) + R"(
    (func (export "call") (result i32)
      (drop (call $input_read (i32.const 100)))
      (if (i32.ne (call $call_contract (i32.const 0) (i32.const 100) (call $input_len) (i32.const -1) (i64.const 0))
                  (i32.const 8))
        (then (return (i32.const 1))))
      (drop (call $scratch_read (i32.const 300)))
      (drop (call $return_write (i32.const 300) (i32.const 8)))
      (i32.const 0)))");

  const ContractVm vm = new_vm();
  MemoryState state;
  state.code[nested] = probe;
  struct Step {
    const char* what;
    const core::Bytes& code;
    core::Address at;
    std::string_view input;  // "x": the probe dirties its stack and traps
  };
  const Step steps[] = {
      {"top-level run that dirties its stack", probe, top, "x"},
      {"top-level run after it", probe, top, ""},
      {"nested run that dirties its stack", caller, outer, "x"},
      {"nested run after it", caller, outer, ""},
      {"top-level run after nested ones", probe, top, ""},
      {"top-level run that dirties its stack again", probe, top, "x"},
      {"nested run after a top-level one", caller, outer, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    CallContext c = context_with(10'000'000, text_bytes(step.input));
    c.contract = step.at;
    const ExecutionOutcome o = call_contract_entry(vm, step.code, c, state);
    if (!step.input.empty()) {
      EXPECT_FALSE(o.success);
      if (&step.code == &probe) {
        EXPECT_EQ(o.error.value_or(""), "trap: wasm trap: wasm `unreachable` instruction executed");
      }
      continue;
    }
    ASSERT_TRUE(o.success) << o.error.value_or("");
    EXPECT_EQ(o.return_data, core::Bytes(8, 0));
  }
}

// Runs of one thread keep the signatures earlier runs interned. An indirect call must still match
// by signature alone, whatever order a module declares its types in, whether the same signature
// is declared twice, and whatever earlier runs interned.
TEST(Sandbox, IndirectCallsMatchSignaturesWhateverEarlierRunsInterned) {
  struct Case {
    const char* what;
    std::string types;
    const char* callee;
    const char* as;
    const char* args;  // operands of `as`
    bool matches;
  };
  const std::string i32_to_i32 = "(func (param i32) (result i32))";
  const std::string to_i64 = "(func (result i64))";
  const Case cases[] = {
      {"the declared signature", "(type $a " + i32_to_i32 + ") (type $b " + to_i64 + ")", "$a",
       "$a", "(i32.const 1)", true},
      {"another signature", "(type $a " + i32_to_i32 + ") (type $b " + to_i64 + ")", "$a", "$b", "",
       false},
      {"types in the other order", "(type $b " + to_i64 + ") (type $a " + i32_to_i32 + ")", "$b",
       "$b", "", true},
      {"the other order, another signature",
       "(type $b " + to_i64 + ") (type $a " + i32_to_i32 + ")", "$b", "$a", "(i32.const 1)", false},
      {"the same signature declared twice",
       "(type $a1 " + i32_to_i32 + ") (type $a2 " + i32_to_i32 + ")", "$a1", "$a2", "(i32.const 1)",
       true},
      {"a signature no earlier run interned",
       "(type $a " + i32_to_i32 + ") (type $n (func (param i64) (result i32)))", "$a", "$n",
       "(i64.const 1)", false},
  };
  const ContractVm vm = new_vm();
  MemoryState state;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // $f traps when reached, so a matching call ends in `unreachable`, a mismatch before it.
      const core::Bytes code = contract(c.types + fmt::format(R"(
        (table 1 funcref) (elem (i32.const 0) $f)
        (func $f (type {0}) unreachable)
        (func (export "call") {2} (call_indirect (type {1}) (i32.const 0)) drop))",
                                                              c.callee, c.as, c.args));
      const ExecutionOutcome o = call_contract_entry(vm, code, context_with(1'000'000), state);
      EXPECT_EQ(o.error.value_or(""),
                c.matches ? "trap: wasm trap: wasm `unreachable` instruction executed"
                          : "trap: wasm trap: indirect call type mismatch");
    }
  }
}

// A thread remembers the type ids of the module it instantiated last. Two modules that declare
// the same two types in the other order, run by turns and compiled anew for every run (there is
// no module cache), must each get their own: one taken for the other gives the export the wrong
// signature.
TEST(Sandbox, ModulesRunByTurnsEachGetTheirOwnTypes) {
  const core::Bytes first = contract(R"((type $p (func (param i32))) (type $e (func))
    (func (export "call") (type $e)) (func (type $p)))");
  const core::Bytes second = contract(R"((type $e (func)) (type $p (func (param i32)))
    (func (export "call") (type $e)) (func (type $p)))");
  const ContractVm vm{std::make_shared<Sandbox>(build_engine(), 0), GasSchedule{}};
  MemoryState state;
  for (int round = 0; round < 4; ++round) {
    for (const core::Bytes* code : {&first, &second}) {
      const ExecutionOutcome o = call_contract_entry(vm, *code, context_with(1'000'000), state);
      EXPECT_TRUE(o.success) << o.error.value_or("");
    }
  }
  EXPECT_EQ(vm.sandbox->cached_modules(), 0u);
}

}  // namespace
}  // namespace orvane::vm::testing
