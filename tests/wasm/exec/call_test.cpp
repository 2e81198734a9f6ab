// Calls and returns: a call to a function of the same module takes a shorter path than a call
// to an import or through a table, and pays the callee's first straight-line run on the way in.
// Charging must still go instruction by instruction: every program below runs at every budget
// from 0 to past its end. Fuel is counted by hand as in fuel_test.cpp; the position of a store is
// the number of instructions charged up to and including it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

struct CallStore {
  uint64_t pos;
  uint32_t address;
  uint32_t value;
};

struct CallCase {
  const char* name;
  const char* wat;
  uint64_t end;      // the trapping instruction, or the whole run's fuel when it returns
  const char* trap;  // the trap at `end`, or null when the run returns `result`
  int32_t result;
  std::vector<CallStore> stores;
};

// An import for the programs that call one: doubles its argument.
void define_twice(Linker& linker) {
  FuncType t;
  t.params = {ValType::I32};
  t.results = {ValType::I32};
  ASSERT_TRUE(linker
                  .define_host("env", "twice", t,
                               [](Caller&, std::span<const Value> args,
                                  std::span<Value> results) -> std::expected<void, HostError> {
                                 results[0] = Value::i32(args[0].as_i32() * 2);
                                 return {};
                               })
                  .has_value());
}

class CallShapes : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallShapes, ChargesAndTrapsInstructionByInstruction) {
  const CallCase& c = GetParam();
  for (uint64_t budget = 0; budget <= c.end + 2; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    Sandbox s;
    define_twice(s.linker);
    ASSERT_TRUE(s.load(c.wat));
    auto r = s.call_with_fuel("f", budget);
    if (budget < c.end) {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(r.error().trap(), nullptr) << r.error().to_string();
      EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
      EXPECT_EQ(s.store.fuel(), 0u);
    } else if (c.trap) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.trap);
      EXPECT_EQ(s.store.fuel(), budget - c.end);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].as_i32(), c.result);
      EXPECT_EQ(s.store.fuel(), budget - c.end);
    }
    for (const CallStore& st : c.stores)
      EXPECT_EQ(s.load_u32(st.address), budget >= st.pos ? st.value : 0u) << "store at " << st.pos;
  }
}

const CallCase kCallCases[] = {
    // 1 const, 2 const, 3 store; 4 const, 5 call; g: 6 get, 7 const, 8 store, 9 get, 10 const,
    // 11 add; 12 const, 13 const, 14 call; g: 15-17 store, 18-20 add (13); 21 store; 22 const
    {"stores_around_and_inside_calls",
     R"((module (memory (export "memory") 1)
          (func $g (param $p i32) (result i32)
            (i32.store (local.get $p) (i32.const 5))
            (i32.add (local.get $p) (i32.const 1)))
          (func (export "f") (result i32)
            (i32.store (i32.const 0) (i32.const 1))
            (drop (call $g (i32.const 4)))
            (i32.store (i32.const 8) (call $g (i32.const 12)))
            (i32.const 3))))",
     22,
     nullptr,
     3,
     {{3, 0, 1}, {8, 4, 5}, {17, 12, 5}, {21, 8, 13}}},
    // Locals set to the zero they start with still cost their instructions: 1 const, 2 set,
    // 3 get, 4 call; g (three locals): 5 const, 6 set; 7 const, 8 const, 9 store; 10 const,
    // 11 get, 12 get, 13 add, 14 div_u by zero
    {"trap_in_a_callee_with_locals",
     R"((module (memory (export "memory") 1)
          (func $g (param i32) (result i32) (local $a i32) (local $b i64) (local $c i32)
            (local.set $a (i32.const 0))
            (i32.store (i32.const 0) (i32.const 7))
            (i32.div_u (i32.const 1) (i32.add (local.get 0) (local.get $c))))
          (func (export "f") (result i32) (local $x i32)
            (local.set $x (i32.const 0))
            (call $g (local.get $x)))))",
     14,
     "wasm trap: integer divide by zero",
     0,
     {{9, 0, 7}}},
    // 1 const, 2 const, 3 call of the import (6); 4 const, 5 call_indirect; g: 6 const, 7 get,
    // 8 store, 9 get, 10 const, 11 add (7); 12 store; 13 const, 14 const, 15 call_indirect past
    // the table's end
    {"calls_through_an_import_and_a_table",
     R"((module (import "env" "twice" (func $h (param i32) (result i32)))
          (memory (export "memory") 1)
          (type $t (func (param i32) (result i32)))
          (table 1 funcref) (elem (i32.const 0) $g)
          (func $g (type $t)
            (i32.store (i32.const 0) (local.get 0))
            (i32.add (local.get 0) (i32.const 1)))
          (func (export "f") (result i32)
            (i32.store (i32.const 4) (call_indirect (type $t) (call $h (i32.const 3)) (i32.const 0)))
            (call_indirect (type $t) (i32.const 1) (i32.const 1)))))",
     15,
     "wasm trap: undefined element: out of bounds table access",
     0,
     {{8, 0, 6}, {12, 4, 7}}},
    // 1 const, 2 call; sum(2): 3 get, 4 eqz, 5 if, 6 get, 7 get, 8 const, 9 sub, 10 call;
    // sum(1): 11-18 likewise; sum(0): 19 get, 20 eqz, 21 if, 22 const, 23 const, 24 store,
    // 25 const; 26 add (1); 27 add (3)
    {"recursion_returns_through_every_frame",
     R"((module (memory (export "memory") 1)
          (func $sum (param $n i32) (result i32)
            (if (result i32) (i32.eqz (local.get $n))
              (then (i32.store (i32.const 0) (i32.const 9)) (i32.const 0))
              (else (i32.add (local.get $n) (call $sum (i32.sub (local.get $n) (i32.const 1)))))))
          (func (export "f") (result i32) (call $sum (i32.const 2)))))",
     27,
     nullptr,
     3,
     {{24, 0, 9}}},
    // Two results: 1 const, 2 call; g: 3 const, 4 get, 5 store, 6 get, 7 const; 8 sub: 3 - 10
    {"two_results",
     R"((module (memory (export "memory") 1)
          (func $g (param i32) (result i32 i32)
            (i32.store (i32.const 0) (local.get 0)) (local.get 0) (i32.const 10))
          (func (export "f") (result i32) (i32.sub (call $g (i32.const 3))))))",
     8,
     nullptr,
     -7,
     {{5, 0, 3}}},
    // The callee starts with a loop, whose head is also its entry: 1 const, 2 call; two rounds
    // of 13: get, const, add, set; get, const, mul, get, store (9th); get, get, lt_u, br_if;
    // then 29 get
    {"callee_starting_with_a_loop",
     R"((module (memory (export "memory") 1)
          (func $count (param $n i32) (result i32) (local $i i32)
            (loop $l
              (local.set $i (i32.add (local.get $i) (i32.const 1)))
              (i32.store (i32.mul (local.get $i) (i32.const 4)) (local.get $i))
              (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
            (local.get $i))
          (func (export "f") (result i32) (call $count (i32.const 2)))))",
     29,
     nullptr,
     2,
     {{11, 4, 1}, {24, 8, 2}}},
};

INSTANTIATE_TEST_SUITE_P(Programs, CallShapes, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A callee's locals start at zero whatever an earlier frame left in the same slots, however it
// is entered: by a call within the module, through a table, or from the embedder. Each `dirty`
// fills five locals at the frame position the next callee takes.
TEST(Calls, LocalsStartAtZeroInReusedSlots) {
  Sandbox s;
  ASSERT_TRUE(s.load(R"((module
    (type $t (func (param i32) (result i32)))
    (table 6 funcref) (elem (i32.const 0) $c0 $c1 $c2 $c3 $c5)
    (func $dirty (export "dirty") (param i32) (result i32) (local i64 i64 i64 i64 i64)
      (local.set 1 (i64.const -1)) (local.set 2 (i64.const -1)) (local.set 3 (i64.const -1))
      (local.set 4 (i64.const -1)) (local.set 5 (i64.const -1))
      (i32.const 0))
    ;; each returns its parameter plus the bits of its locals
    (func $c0 (export "c0") (type $t) (local.get 0))
    (func $c1 (export "c1") (type $t) (local i64)
      (i32.add (local.get 0) (i32.wrap_i64 (local.get 1))))
    (func $c2 (export "c2") (type $t) (local i64 i32)
      (i32.add (local.get 0) (i32.add (i32.wrap_i64 (local.get 1)) (local.get 2))))
    (func $c3 (export "c3") (type $t) (local i32 i64 i32)
      (i32.add (local.get 0) (i32.add (local.get 1) (i32.add (i32.wrap_i64 (local.get 2)) (local.get 3)))))
    (func $c5 (export "c5") (type $t) (local i64 i64 i64 i64 i64)
      (i32.add (local.get 0) (i32.wrap_i64 (i64.or (i64.or (local.get 1) (local.get 2))
        (i64.or (i64.or (local.get 3) (local.get 4)) (local.get 5))))))
    (func (export "direct") (param $k i32) (result i32)
      (drop (call $dirty (i32.const 0)))
      (block $b5 (block $b3 (block $b2 (block $b1 (block $b0 (br_table $b0 $b1 $b2 $b3 $b5 (local.get $k)))
        (return (i32.add (i32.const 40) (call $c0 (i32.const 2)))))
        (return (i32.add (i32.const 40) (call $c1 (i32.const 2)))))
        (return (i32.add (i32.const 40) (call $c2 (i32.const 2)))))
        (return (i32.add (i32.const 40) (call $c3 (i32.const 2)))))
      (i32.add (i32.const 40) (call $c5 (i32.const 2))))
    (func (export "indirect") (param $k i32) (result i32)
      (drop (call $dirty (i32.const 0)))
      (i32.add (i32.const 40) (call_indirect (type $t) (i32.const 2) (local.get $k))))))"));
  const char* entries[] = {"c0", "c1", "c2", "c3", "c5"};
  for (int32_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(entries[k]);
    for (const char* caller : {"direct", "indirect"}) {
      auto r = s.call(caller, {Value::i32(k)});
      ASSERT_TRUE(r.has_value()) << caller << ": " << r.error().to_string();
      EXPECT_EQ((*r)[0].as_i32(), 42) << caller;
    }
    ASSERT_TRUE(s.call("dirty", {Value::i32(0)}).has_value());
    auto r = s.call(entries[k], {Value::i32(2)});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ((*r)[0].as_i32(), 2);
  }
}

// A call into another instance's function, and its return, switch the memory the code sees:
// g stores into and reads its own memory, f reads its own afterwards. Run at every budget: const,
// call; g: const, get, store (the 5th), const, load; then const, load, add.
TEST(Calls, ReturnFromAnotherInstanceSeesTheCallersMemory) {
  for (uint64_t budget = 0; budget <= 11; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    Store store;
    store.set_fuel(1000);
    Linker linker;
    auto a = instantiate_text(store, R"((module (memory (export "memory") 1)
      (func (export "g") (param i32) (result i32)
        (i32.store (i32.const 0) (local.get 0))
        (i32.load (i32.const 0)))))");
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(linker.define_instance("a", **a).has_value());
    ModuleHandle b_module =
        compile_text(R"((module (import "a" "g" (func $g (param i32) (result i32)))
      (memory (export "memory") 1) (data (i32.const 0) "\2a")
      (func (export "f") (result i32) (i32.add (call $g (i32.const 5)) (i32.load (i32.const 0))))))");
    ASSERT_TRUE(b_module);
    auto b = linker.instantiate(store, b_module);
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    store.set_fuel(budget);
    auto r = store.call((*b)->get_func("f"), {});
    uint8_t a0[1] = {}, b0[1] = {};
    ASSERT_TRUE((*a)->get_memory("memory")->read(0, a0));
    ASSERT_TRUE((*b)->get_memory("memory")->read(0, b0));
    EXPECT_EQ(a0[0], budget >= 5 ? 5 : 0);
    EXPECT_EQ(b0[0], 42);
    if (budget < 10) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
      EXPECT_EQ(store.fuel(), 0u);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ((*r)[0].as_i32(), 47);
      EXPECT_EQ(store.fuel(), budget - 10);
    }
  }
}

}  // namespace
}  // namespace orvane::wasm::testing
