// Host functions: what they see of their caller, their own errors, and nested runs in new stores.

#include <gtest/gtest.h>

#include <functional>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

// Stands in for the contract VM's own error type.
struct GuestFault {
  // Read back by the test after the error has crossed the interpreter, to show that a negative
  // code and its text survive unchanged.
  int code;
  std::string text;
};

// Builds a host function that ignores its arguments and always fails. The lambda captures `code`
// by value because it is called long after this function has returned.
HostFunction failing_host(int code) {
  return
      [code](Caller&, std::span<const Value>, std::span<Value>) -> std::expected<void, HostError> {
        // The fault travels as the type-erased payload, and the separate message is what
        // `to_string()` reports. The payload can only be recovered with the exact type stored
        // here, so the cast in the test below must name `GuestFault`.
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
  // A host failure is a different kind of error from a wasm trap, and the embedder must be able to
  // tell them apart before asking for the host error.
  EXPECT_FALSE(r.error().is_trap());
  const HostError* h = r.error().host_error();
  ASSERT_NE(h, nullptr);
  // The pointer form of `any_cast` yields null on a type mismatch instead of throwing, so the
  // assertion below can report it.
  const GuestFault* fault = std::any_cast<GuestFault>(&h->payload);
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->code, -3);
  EXPECT_EQ(fault->text, "refused");
  EXPECT_EQ(r.error().to_string(), "vm fault: refused");
  // The `global.set` follows the failing call in `$inner`, so a value still at 0 shows that the
  // guest stopped at the call and did not resume.
  EXPECT_EQ(s.instance->get_global("after")->value().as_i32(), 0);
  EXPECT_EQ(s.store.fuel(), 100u - 2u);  // call $inner, call $fail
  auto ok = s.call("ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].as_i32(), 4);
}

// Kept by value in the store's `std::any` data, where host functions reach it through the caller.
struct Journal {
  std::vector<std::string> lines;
};

// A host function reads and writes the calling instance's `memory` export and the store's data.
TEST(Host, SeesCallerMemoryAndStoreData) {
  Sandbox s;
  // Must be set before the guest runs: the reference cast in `echo` throws if the store's data
  // holds anything other than a `Journal`.
  s.store.data() = Journal{};
  // Takes an address and a length, logs that text, writes a reply into guest memory and returns
  // the memory's size in pages.
  auto echo = [](Caller& c, std::span<const Value> args,
                 std::span<Value> results) -> std::expected<void, HostError> {
    MemoryInstance* m = c.memory();
    if (!m) return std::unexpected(HostError{{}, "contract exports no `memory`"});
    // The buffer gets its full length first because the read fills exactly `text.size()` bytes.
    // For the call below, address 8 and length 5 give "hello".
    std::string text(static_cast<size_t>(args[1].as_i32()), '\0');
    // Wasm addresses are unsigned while `as_i32()` is signed, so the cast keeps addresses in the
    // upper half of the 32-bit range from turning negative.
    if (!m->read(static_cast<uint32_t>(args[0].as_i32()),
                 std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())))
      return std::unexpected(HostError{{}, "memory read out of bounds"});
    // Casting to a reference appends to the journal held by the store. Casting to a plain
    // `Journal` would append to a temporary copy and the check on `lines` would fail.
    std::any_cast<Journal&>(c.data()).lines.push_back(text);
    const uint8_t reply[] = {'o', 'k'};
    // Address 100 is clear of the input at bytes 8 to 12, so the reply does not overwrite the text
    // that was read.
    if (!m->write(100, reply)) return std::unexpected(HostError{{}, "memory write out of bounds"});
    // Dividing bytes by the page size gives 2 for the module below, which declares two pages. `f`
    // passes this result straight through.
    results[0] = Value::i32(static_cast<int32_t>(m->bytes.size() / kPageBytes));
    return {};
  };
  ASSERT_TRUE(
      s.linker
          .define_host("env", "echo", FuncType{{ValType::I32, ValType::I32}, {ValType::I32}}, echo)
          .has_value());
  ASSERT_TRUE(s.load(R"((module (import "env" "echo" (func $echo (param i32 i32) (result i32)))
    (memory (export "memory") 2) (data (i32.const 8) "hello")
    (func (export "f") (result i32) (call $echo (i32.const 8) (i32.const 5)))
    (func (export "reply") (result i32) (i32.load16_u (i32.const 100)))))"));
  auto r = s.call("f");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)[0].as_i32(), 2);
  EXPECT_EQ(std::any_cast<Journal&>(s.store.data()).lines, std::vector<std::string>{"hello"});
  // Wasm loads are little-endian: 'o' (0x6F) at address 100 is the low byte and 'k' (0x6B) at 101
  // the high one, giving 0x6B6F.
  EXPECT_EQ((*s.call("reply"))[0].as_i32(), 'o' | ('k' << 8));
}

TEST(Host, CallerWithoutMemoryExportSeesNone) {
  Sandbox s;
  // Starts as true so that the final check passes only if the host function really ran and stored
  // false.
  bool saw_memory = true;
  ASSERT_TRUE(s.linker
                  .define_host("env", "probe", FuncType{},
                               [&](Caller& c, std::span<const Value>,
                                   std::span<Value>) -> std::expected<void, HostError> {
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
  // `run(n)` returns `nest(n - 1) + n`, and `run(0)` returns 1000 without calling the host, which
  // is what ends the recursion.
  constexpr const char* kWat =
      R"((module (import "env" "nest" (func $nest (param i32) (result i32)))
    (func (export "run") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 1000))
        (else (i32.add (call $nest (i32.sub (local.get 0) (i32.const 1))) (local.get 0)))))))";
  // Compiled once; every level instantiates this same module in its own store.
  ModuleHandle m = compile_text(kWat);
  ASSERT_TRUE(m);
  std::vector<uint64_t> fuel_after;
  // A named `std::function` lets the lambda call itself through the host function it defines.
  // Everything is captured by reference, which holds because all levels finish before the test's
  // locals go away.
  std::function<RunResult<int32_t>(int32_t)> run_level = [&](int32_t level) -> RunResult<int32_t> {
    // This store stays alive, suspended inside its host call, while the deeper levels run and are
    // destroyed.
    Store store;
    store.set_fuel(1000);
    Linker linker;
    (void)linker.define_host("env", "nest", FuncType{{ValType::I32}, {ValType::I32}},
                             [&](Caller&, std::span<const Value> args,
                                 std::span<Value> results) -> std::expected<void, HostError> {
                               // The guest has already subtracted 1, so the argument is the next
                               // level as it stands: 4, 3, 2, 1, 0.
                               auto inner = run_level(args[0].as_i32());
                               // An inner failure is passed on as text in a new host error, so it
                               // climbs one level at a time and surfaces in the outermost result.
                               if (!inner)
                                 return std::unexpected(HostError{{}, inner.error().to_string()});
                               results[0] = Value::i32(*inner);
                               return {};
                             });
    auto inst = linker.instantiate(store, m);
    if (!inst) return std::unexpected(inst.error());
    auto r = store.call((*inst)->get_func("run"), std::vector<Value>{Value::i32(level)});
    if (!r) return std::unexpected(r.error());
    // Recorded after the call returns, so the deepest level is pushed first and level 4 last.
    fuel_after.push_back(store.fuel());
    return (*r)[0].as_i32();
  };
  auto r = run_level(4);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The sums on the way out are 1000, 1001, 1003, 1006 and 1010.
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
                               [](Caller& c, std::span<const Value> args,
                                  std::span<Value> results) -> std::expected<void, HostError> {
                                 // Looks up the export on the calling instance, so the host
                                 // function needs no reference to the module it serves.
                                 FuncInstance* sq = c.instance()->get_func("square");
                                 // Runs in the store that is already executing `f`, so the nested
                                 // call draws on the same fuel, unlike the nested stores above.
                                 auto r = c.store().call(sq, std::vector<Value>{args[0]});
                                 if (!r)
                                   return std::unexpected(HostError{{}, r.error().to_string()});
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
  // Four of the seven units belong to `f` and the bracketed three to `square`.
  EXPECT_EQ(s.store.fuel(), 100u - 7u);  // get, call, [get, get, mul], const, add
}

TEST(Link, ErrorsNameTheImport) {
  ModuleHandle m = compile_text(R"((module (import "env" "missing" (func))))");
  ModuleHandle typed = compile_text(R"((module (import "env" "h" (func (param i32)))))");
  ModuleHandle as_memory = compile_text(R"((module (import "env" "h" (memory 1))))");
  ASSERT_TRUE(m && typed && as_memory);
  Store store;
  Linker linker;
  // `h` takes an i64, so it matches neither the i32 function import nor the memory import tried
  // below.
  ASSERT_TRUE(
      linker.define_host("env", "h", FuncType{{ValType::I64}, {}}, no_op_host()).has_value());
  // A module and name pair can be defined only once, even when the second signature differs.
  EXPECT_FALSE(linker.define_host("env", "h", FuncType{}, no_op_host()).has_value());
  auto a = linker.instantiate(store, m);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().to_string(), "unknown import: `env::missing` has not been defined");
  auto b = linker.instantiate(store, typed);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(), "incompatible import type for `env::h`");
  // An export of the wrong kind gives the same message as a function of the wrong signature.
  auto c = linker.instantiate(store, as_memory);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), "incompatible import type for `env::h`");
}

// An imported function reached through a table: call_indirect takes it under its own signature
// and refuses it under another, wherever the function was made. The calling module declares the
// wrong signature first, so that its type ids differ from those of the store the function comes
// from: `f` is type 0 there and type 1 here.
TEST(Link, ImportedFunctionsThroughCallIndirect) {
  // Exports both the function and a table with that function in slot 0, so one instance can serve
  // either caller module.
  constexpr std::string_view kExporter = R"((module
    (func (export "f") (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
    (table (export "table") 1 funcref) (elem (i32.const 0) 0)))";
  constexpr std::string_view kCaller = R"((module
    (type $wrong (func (result i32)))
    (type $right (func (param i32) (result i32)))
    (import "m" "f" (func $f (type $right)))
    (table 1 funcref) (elem (i32.const 0) $f)
    (func (export "right") (result i32) (call_indirect (type $right) (i32.const 41) (i32.const 0)))
    (func (export "wrong") (result i32) (call_indirect (type $wrong) (i32.const 0)))))";
  // The same calls through a table another instance made and filled.
  constexpr std::string_view kTableCaller = R"((module
    (type $wrong (func (result i32)))
    (type $right (func (param i32) (result i32)))
    (import "m" "table" (table 1 funcref))
    (func (export "right") (result i32) (call_indirect (type $right) (i32.const 41) (i32.const 0)))
    (func (export "wrong") (result i32) (call_indirect (type $wrong) (i32.const 0)))))";
  // Does the same as the exporter's `f`, so 41 must become 42 whichever case supplies the import.
  auto add_one = [](Caller&, std::span<const Value> args,
                    std::span<Value> results) -> std::expected<void, HostError> {
    results[0] = Value::i32(args[0].as_i32() + 1);
    return {};
  };
  const FuncType i32_to_i32{{ValType::I32}, {ValType::I32}};
  ModuleHandle exporter = compile_text(kExporter);
  ASSERT_TRUE(exporter);

  // Declared outside the loop so that it outlives every sandbox that links to its functions and
  // table.
  Store other;  // a second store, as a host function running another module would make
  auto other_instance = Linker{}.instantiate(other, exporter);
  ASSERT_TRUE(other_instance.has_value());
  FuncInstance* other_host = other.create_host_function(i32_to_i32, add_one);

  // `define` supplies the import `m` before the caller module is loaded. It returns void because
  // gtest's `ASSERT_` macros need that, and a failed one leaves only the lambda, not the test.
  struct Case {
    const char* name;
    std::string_view caller;
    std::function<void(Store&, Linker&)> define;
  };
  const Case cases[] = {
      {"host function of the linker", kCaller,
       [&](Store&, Linker& l) {
         ASSERT_TRUE(l.define_host("m", "f", i32_to_i32, add_one).has_value());
       }},
      {"export of an instance in the same store", kCaller,
       [&](Store& store, Linker& l) {
         // Uses the sandbox's own store, which is what sets this case apart from the one using
         // `other_instance`.
         auto inst = Linker{}.instantiate(store, exporter);
         ASSERT_TRUE(inst.has_value());
         ASSERT_TRUE(l.define_instance("m", **inst).has_value());
       }},
      {"export of an instance in another store", kCaller,
       [&](Store&, Linker& l) {
         ASSERT_TRUE(l.define_instance("m", **other_instance).has_value());
       }},
      {"host function of another store", kCaller,
       [&](Store&, Linker& l) { ASSERT_TRUE(l.define("m", "f", other_host).has_value()); }},
      {"table of an instance in the same store", kTableCaller,
       [&](Store& store, Linker& l) {
         auto inst = Linker{}.instantiate(store, exporter);
         ASSERT_TRUE(inst.has_value());
         ASSERT_TRUE(l.define_instance("m", **inst).has_value());
       }},
      {"table of an instance in another store", kTableCaller,
       [&](Store&, Linker& l) {
         ASSERT_TRUE(l.define_instance("m", **other_instance).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    c.define(s.store, s.linker);
    ASSERT_TRUE(s.load(c.caller));
    auto right = s.call_with_fuel("right", 100);
    EXPECT_TRUE(right.has_value() && (*right)[0].as_i32() == 42)
        << (right ? "" : right.error().to_string());
    // Slot 0 holds a function taking an i32, while `$wrong` takes nothing, so the call must trap.
    // An unexpected success compares as "no trap" and never asks a successful result for its
    // error.
    auto wrong = s.call_with_fuel("wrong", 100);
    EXPECT_EQ(wrong ? "no trap" : wrong.error().to_string(),
              "wasm trap: indirect call type mismatch");
  }
}

TEST(Link, TypedExportLookup) {
  Sandbox s;
  ASSERT_TRUE(s.load(R"((module (func (export "call") (result i32) (i32.const 0))
    (memory (export "memory") 1)))"));
  const FuncType returns_i32{{}, {ValType::I32}};
  const FuncType returns_nothing{{}, {}};
  EXPECT_NE(s.instance->get_func("call", returns_i32), nullptr);
  EXPECT_EQ(s.instance->get_func("call", returns_nothing), nullptr);
  // The name exists but belongs to a memory, so a function lookup gives null, just as it does for
  // a wrong signature or an unknown name.
  EXPECT_EQ(s.instance->get_func("memory", returns_i32), nullptr);
  EXPECT_EQ(s.instance->get_func("deploy", returns_i32), nullptr);
  EXPECT_NE(s.instance->get_memory("memory"), nullptr);
}

}  // namespace
}  // namespace orvane::wasm::testing
