// Host functions: what they see of their caller, their own errors, and nested runs in new stores.

#include <gtest/gtest.h>

#include <functional>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

// Stands in for the contract VM's own error type.
struct GuestFault {
  int code;
  std::string text;
};

HostFunction failing_host(int code) {
  return [code](Caller&, std::span<const Value>, std::span<Value>) -> std::expected<void, HostError> {
    return std::unexpected(HostError{GuestFault{code, "refused"}, "vm fault: refused"});
  };
}

TEST(Host, ErrorReachesTheEmbedderIntact) {
  Sandbox s;
  ASSERT_TRUE(s.linker.define_host("env", "fail", FuncType{}, failing_host(-3)).has_value());
  // The error comes up through two WebAssembly frames; the store stays usable afterwards.
  ASSERT_TRUE(s.load(R"((module (import "env" "fail" (func $fail))
    (global $after (export "after") (mut i32) (i32.const 0))
    (func $inner (call $fail) (global.set $after (i32.const 1)))
    (func (export "f") (call $inner))
    (func (export "ok") (result i32) (i32.const 4))))"));
  s.store.set_fuel(100);
  auto r = s.call("f");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().is_trap());
  const HostError* h = r.error().host_error();
  ASSERT_NE(h, nullptr);
  const GuestFault* fault = std::any_cast<GuestFault>(&h->payload);
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->code, -3);
  EXPECT_EQ(fault->text, "refused");
  EXPECT_EQ(r.error().to_string(), "vm fault: refused");
  EXPECT_EQ(s.instance->get_global("after")->value().as_i32(), 0);
  EXPECT_EQ(s.store.fuel(), 100u - 2u);  // call $inner, call $fail
  auto ok = s.call("ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].as_i32(), 4);
}

struct Journal {
  std::vector<std::string> lines;
};

// A host function reads and writes the calling instance's `memory` export and the store's data.
TEST(Host, SeesCallerMemoryAndStoreData) {
  Sandbox s;
  s.store.data() = Journal{};
  auto echo = [](Caller& c, std::span<const Value> args, std::span<Value> results) -> std::expected<void, HostError> {
    MemoryInstance* m = c.memory();
    if (!m) return std::unexpected(HostError{{}, "contract exports no `memory`"});
    std::string text(static_cast<size_t>(args[1].as_i32()), '\0');
    if (!m->read(static_cast<uint32_t>(args[0].as_i32()), std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())))
      return std::unexpected(HostError{{}, "memory read out of bounds"});
    std::any_cast<Journal&>(c.data()).lines.push_back(text);
    const uint8_t reply[] = {'o', 'k'};
    if (!m->write(100, reply)) return std::unexpected(HostError{{}, "memory write out of bounds"});
    results[0] = Value::i32(static_cast<int32_t>(m->bytes.size() / kPageBytes));
    return {};
  };
  ASSERT_TRUE(s.linker.define_host("env", "echo", FuncType{{ValType::I32, ValType::I32}, {ValType::I32}}, echo)
                  .has_value());
  ASSERT_TRUE(s.load(R"((module (import "env" "echo" (func $echo (param i32 i32) (result i32)))
    (memory (export "memory") 2) (data (i32.const 8) "hello")
    (func (export "f") (result i32) (call $echo (i32.const 8) (i32.const 5)))
    (func (export "reply") (result i32) (i32.load16_u (i32.const 100)))))"));
  auto r = s.call("f");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)[0].as_i32(), 2);
  EXPECT_EQ(std::any_cast<Journal&>(s.store.data()).lines, std::vector<std::string>{"hello"});
  EXPECT_EQ((*s.call("reply"))[0].as_i32(), 'o' | ('k' << 8));
}

TEST(Host, CallerWithoutMemoryExportSeesNone) {
  Sandbox s;
  bool saw_memory = true;
  ASSERT_TRUE(s.linker
                  .define_host("env", "probe", FuncType{},
                               [&](Caller& c, std::span<const Value>, std::span<Value>) -> std::expected<void, HostError> {
                                 saw_memory = c.memory() != nullptr;
                                 return {};
                               })
                  .has_value());
  ASSERT_TRUE(s.load(R"((module (import "env" "probe" (func $p)) (memory 1)
    (func (export "f") (call $p))))"));
  ASSERT_TRUE(s.call("f").has_value());
  EXPECT_FALSE(saw_memory);  // the memory exists but is not exported as "memory"
}

// Each level's host function runs the next level in a new store on the same thread, as nested
// contract calls do; each store keeps its own fuel.
TEST(Host, NestedStoresRunSeveralLevelsDeep) {
  constexpr const char* kWat = R"((module (import "env" "nest" (func $nest (param i32) (result i32)))
    (func (export "run") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 1000))
        (else (i32.add (call $nest (i32.sub (local.get 0) (i32.const 1))) (local.get 0)))))))";
  ModuleHandle m = compile_text(kWat);
  ASSERT_TRUE(m);
  std::vector<uint64_t> fuel_after;
  std::function<RunResult<int32_t>(int32_t)> run_level = [&](int32_t level) -> RunResult<int32_t> {
    Store store;
    store.set_fuel(1000);
    Linker linker;
    (void)linker.define_host("env", "nest", FuncType{{ValType::I32}, {ValType::I32}},
                             [&](Caller&, std::span<const Value> args, std::span<Value> results)
                                 -> std::expected<void, HostError> {
                               auto inner = run_level(args[0].as_i32());
                               if (!inner) return std::unexpected(HostError{{}, inner.error().to_string()});
                               results[0] = Value::i32(*inner);
                               return {};
                             });
    auto inst = linker.instantiate(store, m);
    if (!inst) return std::unexpected(inst.error());
    auto r = store.call((*inst)->get_func("run"), std::vector<Value>{Value::i32(level)});
    if (!r) return std::unexpected(r.error());
    fuel_after.push_back(store.fuel());
    return (*r)[0].as_i32();
  };
  auto r = run_level(4);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, 1000 + 1 + 2 + 3 + 4);
  // Innermost first. Level 0: get, eqz, if, const = 4. Others: get, eqz, if, get, const, sub,
  // call, get, add = 9.
  EXPECT_EQ(fuel_after, (std::vector<uint64_t>{996, 991, 991, 991, 991}));
}

// A host function may call back into its own store; the callee runs above the caller's frames.
TEST(Host, ReentrantCallIntoTheSameStore) {
  Sandbox s;
  ASSERT_TRUE(s.linker
                  .define_host("env", "back", FuncType{{ValType::I32}, {ValType::I32}},
                               [](Caller& c, std::span<const Value> args, std::span<Value> results)
                                   -> std::expected<void, HostError> {
                                 FuncInstance* sq = c.instance()->get_func("square");
                                 auto r = c.store().call(sq, std::vector<Value>{args[0]});
                                 if (!r) return std::unexpected(HostError{{}, r.error().to_string()});
                                 results[0] = (*r)[0];
                                 return {};
                               })
                  .has_value());
  ASSERT_TRUE(s.load(R"((module (import "env" "back" (func $back (param i32) (result i32)))
    (func (export "square") (param i32) (result i32) (i32.mul (local.get 0) (local.get 0)))
    (func (export "f") (param i32) (result i32) (i32.add (call $back (local.get 0)) (i32.const 1)))))"));
  s.store.set_fuel(100);
  auto r = s.call("f", {Value::i32(12)});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)[0].as_i32(), 145);
  EXPECT_EQ(s.store.fuel(), 100u - 7u);  // get, call, [get, get, mul], const, add
}

TEST(Link, ErrorsNameTheImport) {
  ModuleHandle m = compile_text(R"((module (import "env" "missing" (func))))");
  ModuleHandle typed = compile_text(R"((module (import "env" "h" (func (param i32)))))");
  ModuleHandle as_memory = compile_text(R"((module (import "env" "h" (memory 1))))");
  ASSERT_TRUE(m && typed && as_memory);
  Store store;
  Linker linker;
  ASSERT_TRUE(linker.define_host("env", "h", FuncType{{ValType::I64}, {}}, no_op_host()).has_value());
  EXPECT_FALSE(linker.define_host("env", "h", FuncType{}, no_op_host()).has_value());
  auto a = linker.instantiate(store, m);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(), "unknown import: `env::missing` has not been defined");
  auto b = linker.instantiate(store, typed);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "incompatible import type for `env::h`");
  auto c = linker.instantiate(store, as_memory);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), "incompatible import type for `env::h`");
}

TEST(Link, TypedExportLookup) {
  Sandbox s;
  ASSERT_TRUE(s.load(R"((module (func (export "call") (result i32) (i32.const 0))
    (memory (export "memory") 1)))"));
  const FuncType returns_i32{{}, {ValType::I32}};
  const FuncType returns_nothing{{}, {}};
  EXPECT_NE(s.instance->get_func("call", returns_i32), nullptr);
  EXPECT_EQ(s.instance->get_func("call", returns_nothing), nullptr);
  EXPECT_EQ(s.instance->get_func("memory", returns_i32), nullptr);
  EXPECT_EQ(s.instance->get_func("deploy", returns_i32), nullptr);
  EXPECT_NE(s.instance->get_memory("memory"), nullptr);
}

}  // namespace
}  // namespace orvane::wasm::testing
