// Fuel is consensus: every node must leave exactly the same fuel after the same run, however the
// interpreter batches its charging. The expected figures below are counted by hand, one unit per
// executed instruction except nop, drop, block, loop, else, end, unreachable and return.

#include <gtest/gtest.h>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

struct FuelCase {
  const char* name;
  const char* wat;
  uint64_t used;
  int32_t result;  // result of "f" when it returns an i32
};

class FuelUsed : public ::testing::TestWithParam<FuelCase> {};

TEST_P(FuelUsed, MatchesInstructionCount) {
  const FuelCase& c = GetParam();
  Sandbox s;
  ASSERT_TRUE(s.load(c.wat));
  s.store.set_fuel(1000);
  auto r = s.call("f");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(s.store.fuel(), 1000 - c.used);
  if (!r->empty()) {
    EXPECT_EQ((*r)[0].as_i32(), c.result);
  }
  // The exact budget runs to the end; one unit less runs out.
  s.store.set_fuel(c.used);
  ASSERT_TRUE(s.call("f").has_value());
  EXPECT_EQ(s.store.fuel(), 0u);
  s.store.set_fuel(c.used - 1);
  auto short_run = s.call("f");
  ASSERT_FALSE(short_run.has_value());
  ASSERT_NE(short_run.error().trap(), nullptr);
  EXPECT_EQ(*short_run.error().trap(), Trap::OutOfFuel);
  EXPECT_EQ(s.store.fuel(), 0u);
}

const FuelCase kFuelCases[] = {
    // const, const, add
    {"add", R"((module (func (export "f") (result i32) (i32.add (i32.const 1) (i32.const 2)))))", 3, 3},
    // only the constant costs
    {"free", R"((module (func (export "f") nop (block nop (loop nop)) (drop (i32.const 5)))))", 1, 0},
    // const; return is free
    {"return", R"((module (func (export "f") (result i32) (return (i32.const 7)))))", 1, 7},
    // const, if, const (else arm)
    {"if_else",
     R"((module (func (export "f") (result i32)
          (if (result i32) (i32.const 0) (then (i32.const 1)) (else (i32.const 2))))))",
     3, 2},
    // three rounds of get, const, add, set, get, const, lt_u, br_if
    {"loop",
     R"((module (func (export "f") (result i32) (local $i i32)
          (loop $l
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
          (local.get $i))))",
     25, 3},
    // f: const, call; g: get, const, mul
    {"call",
     R"((module (func $g (param i32) (result i32) (i32.mul (local.get 0) (i32.const 2)))
          (func (export "f") (result i32) (call $g (i32.const 21)))))",
     5, 42},
    // const, br_table (to the default label), const; return is free
    {"br_table",
     R"((module (func (export "f") (result i32)
          (block $a (block $b (br_table $a $b (i32.const 1))) (return (i32.const 10)))
          (i32.const 20))))",
     3, 10},
    // three consts, select
    {"select", R"((module (func (export "f") (result i32) (select (i32.const 1) (i32.const 2) (i32.const 0)))))", 4, 2},
    // const, const, store, const, load
    {"memory",
     R"((module (memory 1) (func (export "f") (result i32)
          (i32.store (i32.const 0) (i32.const 5)) (i32.load (i32.const 0)))))",
     5, 5},
    // local.tee keeps the value: const, tee, get, add
    {"tee", R"((module (func (export "f") (result i32) (local i32)
          (i32.add (local.tee 0 (i32.const 4)) (local.get 0)))))",
     4, 8},
};

INSTANTIATE_TEST_SUITE_P(Programs, FuelUsed, ::testing::ValuesIn(kFuelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Straight-line stores with a trap in the middle. Each statement costs 3; the division traps as
// the 9th instruction. For every budget the run must stop exactly where per-instruction charging
// stops it, with exactly the earlier stores done.
TEST(Fuel, ShortBudgetStopsAtTheExactInstruction) {
  constexpr const char* kWat = R"((module (memory (export "memory") 1)
    (func (export "f")
      (i32.store (i32.const 0) (i32.const 1))
      (i32.store (i32.const 4) (i32.const 2))
      (drop (i32.div_u (i32.const 1) (i32.const 0)))
      (i32.store (i32.const 8) (i32.const 3)))))";
  for (uint64_t budget = 0; budget <= 12; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    Sandbox s;
    ASSERT_TRUE(s.load(kWat));
    auto r = s.call_with_fuel("f", budget);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().trap(), nullptr);
    const uint64_t stores_done = std::min<uint64_t>(budget / 3, 2);
    EXPECT_EQ(s.load_u32(0), stores_done >= 1 ? 1u : 0u);
    EXPECT_EQ(s.load_u32(4), stores_done >= 2 ? 2u : 0u);
    EXPECT_EQ(s.load_u32(8), 0u);
    if (budget < 9) {
      EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
      EXPECT_EQ(s.store.fuel(), 0u);
    } else {
      EXPECT_EQ(*r.error().trap(), Trap::IntegerDivideByZero);
      EXPECT_EQ(s.store.fuel(), budget - 9);
    }
  }
}

// A free `unreachable` still runs when the fuel is gone: the trap is the instruction's own.
TEST(Fuel, FreeInstructionsRunOnAnEmptyBudget) {
  Sandbox s;
  ASSERT_TRUE(s.load(R"((module (func (export "f") (drop (i32.const 1)) unreachable)))"));
  s.store.set_fuel(1);
  auto r = s.call("f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "wasm trap: wasm `unreachable` instruction executed");
  EXPECT_EQ(s.store.fuel(), 0u);
  s.store.set_fuel(0);
  r = s.call("f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
}

// An endless loop counts its rounds in memory: 7 instructions a round, the store being the 6th.
TEST(Fuel, EndlessLoopEndsAfterTheRoundsItPaidFor) {
  constexpr const char* kWat = R"((module (memory (export "memory") 1)
    (func (export "f")
      (loop $l
        (i32.store (i32.const 0) (i32.add (i32.load (i32.const 0)) (i32.const 1)))
        (br $l)))))";
  for (uint64_t budget : {0ull, 5ull, 6ull, 7ull, 13ull, 700ull, 706ull, 100'001ull}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    Sandbox s;
    ASSERT_TRUE(s.load(kWat));
    auto r = s.call_with_fuel("f", budget);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
    EXPECT_EQ(s.load_u32(0), budget / 7 + (budget % 7 >= 6 ? 1 : 0));
    EXPECT_EQ(s.store.fuel(), 0u);
  }
}

// A host function sees the fuel left after the call instruction itself was charged, and the
// fuel it sets is what the rest of the run draws on.
TEST(Fuel, HostCallSeesAndSetsExactFuel) {
  std::vector<uint64_t> seen;
  Sandbox s;
  ASSERT_TRUE(s.linker
                  .define_host("env", "h", FuncType{},
                               [&](Caller& c, std::span<const Value>, std::span<Value>) -> std::expected<void, HostError> {
                                 seen.push_back(c.fuel());
                                 if (seen.size() == 1) c.set_fuel(50);
                                 return {};
                               })
                  .has_value());
  ASSERT_TRUE(s.load(R"((module (import "env" "h" (func $h))
    (func (export "f") (drop (i32.const 1)) (call $h) (call $h) (drop (i32.const 2)))))"));
  s.store.set_fuel(100);
  ASSERT_TRUE(s.call("f").has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], 98u);  // const, call
  EXPECT_EQ(seen[1], 49u);  // call
  EXPECT_EQ(s.store.fuel(), 48u);  // const
}

// The start function is metered like any other code: const, const, store = 3.
TEST(Fuel, StartFunctionIsMetered) {
  constexpr const char* kWat = R"((module (memory 1)
    (func $init (i32.store (i32.const 0) (i32.const 9))) (start $init)))";
  {
    Sandbox s;
    ASSERT_TRUE(s.load(kWat, 10));
    EXPECT_EQ(s.store.fuel(), 7u);
  }
  ModuleHandle m = compile_text(kWat);
  ASSERT_TRUE(m);
  Store store;
  Linker linker;
  store.set_fuel(2);
  auto inst = linker.instantiate(store, m);
  ASSERT_FALSE(inst.has_value());
  ASSERT_NE(inst.error().trap(), nullptr);
  EXPECT_EQ(*inst.error().trap(), Trap::OutOfFuel);
}

// A trap deep in a callee leaves the fuel charged up to and including the trapping instruction.
TEST(Fuel, TrapInCalleeSettlesExactly) {
  Sandbox s;
  ASSERT_TRUE(s.load(R"((module
    (func $g (param i32) (result i32) (i32.div_s (i32.const 10) (local.get 0)) (i32.const 1) (i32.add))
    (func (export "f") (result i32) (call $g (i32.const 0)) (i32.const 5) (i32.add))))"));
  s.store.set_fuel(100);
  auto r = s.call("f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "wasm trap: integer divide by zero");
  EXPECT_EQ(s.store.fuel(), 100u - 5u);  // const, call, const, get, div_s
}

}  // namespace
}  // namespace orvane::wasm::testing
