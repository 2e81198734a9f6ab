// Instructions whose work grows with an operand (bulk memory and table operations, growth, a
// call zeroing its callee's locals) and instantiation pay for that work, before doing any of it.

#include <gtest/gtest.h>

#include <string>

#include "wasm/detail/runtime.h"
#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

// The fuel `name`(n) used, from a fresh instance with plenty of fuel.
uint64_t fuel_of(std::string_view wat, std::string_view name, int32_t n) {
  Sandbox s;
  EXPECT_TRUE(s.load(wat, uint64_t{1} << 40));
  const uint64_t before = s.store.fuel();
  auto r = s.call(name, {Value::i32(n)});
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return before - s.store.fuel();
}

// Every bulk operation writes 0x2A into memory at 0 or into table 0 from 0; the check reads
// whether the first byte or element was written.
constexpr std::string_view kBulk = R"((module
  (memory (export "memory") 2)
  (table $t 70000 funcref)
  (table $u 70000 funcref)
  (func $g)
  (data $d "\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a\2a")
  (elem $e func $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g $g)
  (elem declare func $g)
  (func (export "memory.fill") (param i32) (memory.fill (i32.const 0) (i32.const 42) (local.get 0)))
  (func (export "memory.copy") (param i32)
    (i32.store8 (i32.const 65536) (i32.const 42))
    (memory.copy (i32.const 0) (i32.const 65536) (local.get 0)))
  (func (export "memory.init") (param i32) (memory.init $d (i32.const 0) (i32.const 0) (local.get 0)))
  (func (export "table.fill") (param i32) (table.fill $t (i32.const 0) (ref.func $g) (local.get 0)))
  (func (export "table.copy") (param i32)
    (table.set $u (i32.const 0) (ref.func $g))
    (table.copy $t $u (i32.const 0) (i32.const 0) (local.get 0)))
  (func (export "table.init") (param i32) (table.init $t $e (i32.const 0) (i32.const 0) (local.get 0)))
  (func (export "written") (result i32)
    (i32.or (i32.eq (i32.load8_u (i32.const 0)) (i32.const 42))
            (i32.eqz (ref.is_null (table.get $t (i32.const 0))))))))";

struct BulkCase {
  const char* op;
  int32_t count;
  uint64_t priced;  // beyond the instruction's own fuel
};

class BulkFuel : public ::testing::TestWithParam<BulkCase> {};

TEST_P(BulkFuel, PaysPerUnitMovedAndRefusesWhatItCannotPay) {
  const BulkCase& c = GetParam();
  EXPECT_EQ(fuel_of(kBulk, c.op, c.count), fuel_of(kBulk, c.op, 0) + c.priced);
  if (c.priced == 0) return;
  // One unit short of the operation's price: it traps before writing anything.
  Sandbox s;
  ASSERT_TRUE(s.load(kBulk, uint64_t{1} << 40));
  const uint64_t full = fuel_of(kBulk, c.op, c.count);
  s.store.set_fuel(full - 1);
  auto r = s.call(c.op, {Value::i32(c.count)});
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().trap(), nullptr);
  EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
  EXPECT_EQ(s.store.fuel(), 0u);
  s.store.set_fuel(1'000);
  auto written = s.call("written");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)[0].as_i32(), 0) << "the refused operation wrote";
}

INSTANTIATE_TEST_SUITE_P(
    Ops, BulkFuel,
    ::testing::Values(BulkCase{"memory.fill", 1, 0},
                      BulkCase{"memory.fill", 65'536, 65'536 / kBulkBytesPerFuel},
                      BulkCase{"memory.fill", 131'071, 131'071 / kBulkBytesPerFuel},
                      BulkCase{"memory.copy", 65'536, 65'536 / kBulkBytesPerFuel},
                      BulkCase{"memory.init", 40, 40 / kBulkBytesPerFuel},
                      BulkCase{"table.fill", 70'000, 70'000 / kBulkElementsPerFuel},
                      BulkCase{"table.copy", 70'000, 70'000 / kBulkElementsPerFuel},
                      BulkCase{"table.init", 40, 40 / kBulkElementsPerFuel}),
    [](const auto& info) {
      std::string name = info.param.op;
      name[name.find('.')] = '_';
      return name + "_" + std::to_string(info.param.count);
    });

// Growth pays per page or element added; a refused growth only its instruction.
TEST(GrowthFuel, PaysPerPageOrElementAddedAndOnlyWhenGranted) {
  constexpr std::string_view kGrow = R"((module
    (memory (export "memory") 1 100)
    (table $t 1 20000 funcref)
    (func (export "memory.grow") (param i32) (result i32) (memory.grow (local.get 0)))
    (func (export "table.grow") (param i32) (result i32) (table.grow $t (ref.null func) (local.get 0)))))";
  struct Case {
    const char* op;
    int32_t delta;
    uint64_t priced;
  };
  const Case cases[] = {
      {"memory.grow", 1, kMemoryGrowPageFuel},
      {"memory.grow", 99, 99 * kMemoryGrowPageFuel},
      {"memory.grow", 100, 0},  // past the maximum: -1
      {"table.grow", 19'999, 19'999 * kTableGrowElementFuel},
      {"table.grow", 20'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.delta));
    EXPECT_EQ(fuel_of(kGrow, c.op, c.delta), fuel_of(kGrow, c.op, 0) + c.priced);
  }
  // Short of the price, the memory keeps its size.
  Sandbox s;
  ASSERT_TRUE(s.load(kGrow, uint64_t{1} << 40));
  s.store.set_fuel(fuel_of(kGrow, "memory.grow", 50) - 1);
  auto r = s.call("memory.grow", {Value::i32(50)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
  EXPECT_EQ(s.instance->get_memory("memory")->pages(), 1u);
}

std::string function_with_locals(const std::string& name, int locals) {
  std::string f = "(func " + name + " (param i32)";
  for (int i = 0; i < locals; ++i) f += " (local i64)";
  return f + " (i32.store (i32.const 0) (local.get 0)))";
}

// A call pays for the callee's locals it zeroes, through every way of calling: within the module,
// through a table and from the embedder.
TEST(CallFuel, PaysForTheLocalsTheCalleeDeclares) {
  const std::string wat =
      "(module (memory (export \"memory\") 1) (table 2 funcref) (elem (i32.const 0) $narrow $wide)" +
      function_with_locals("$narrow", 1) + function_with_locals("$wide", 50'000) +
      R"((type $sig (func (param i32)))
    (func (export "direct") (param i32)
      (if (local.get 0) (then (call $wide (i32.const 7))) (else (call $narrow (i32.const 7)))))
    (func (export "indirect") (param i32) (call_indirect (type $sig) (i32.const 7) (local.get 0)))
    (export "wide" (func $wide)) (export "narrow" (func $narrow))))";
  const uint64_t priced = zeroed_locals_fuel(50'000) - zeroed_locals_fuel(1);
  ASSERT_GT(priced, 0u);
  EXPECT_EQ(fuel_of(wat, "direct", 1), fuel_of(wat, "direct", 0) + priced);
  EXPECT_EQ(fuel_of(wat, "indirect", 1), fuel_of(wat, "indirect", 0) + priced);
  EXPECT_EQ(fuel_of(wat, "wide", 0), fuel_of(wat, "narrow", 0) + priced);

  // Short of the price (less the callee's body of 3), the callee never runs.
  Sandbox s;
  ASSERT_TRUE(s.load(wat, uint64_t{1} << 40));
  s.store.set_fuel(fuel_of(wat, "direct", 1) - 4);
  auto r = s.call("direct", {Value::i32(1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
  EXPECT_EQ(s.load_u32(0), 0u);
}

// Instantiation pays for what the module declares beyond a small allowance, before allocating.
TEST(InstantiationFuel, PaysForDeclaredMemoryTablesAndItemsBeforeAllocating) {
  struct Case {
    const char* name;
    const char* wat;
    uint64_t fuel;
  };
  const Case cases[] = {
      {"small", "(module (memory 1) (table 10 funcref) (global i32 (i32.const 0)) (func))", 0},
      {"big memory", "(module (memory 256))", 256 * kMemoryGrowPageFuel - kFreeInstantiationFuel},
      {"big table", "(module (table 1048576 funcref))",
       1'048'576 * kTableGrowElementFuel - kFreeInstantiationFuel},
      {"both", "(module (memory 2) (table 100000 funcref) (global i32 (i32.const 0)) (func))",
       2 * kMemoryGrowPageFuel + 100'000 * kTableGrowElementFuel + 2 * kInstantiateItemFuel -
           kFreeInstantiationFuel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleHandle m = compile_text(c.wat);
    ASSERT_TRUE(m);
    EXPECT_EQ(instantiation_fuel(*m), c.fuel);

    Store paid;
    paid.set_fuel(c.fuel + 5);
    ASSERT_TRUE(Linker{}.instantiate(paid, m).has_value());
    EXPECT_EQ(paid.fuel(), 5u);
    if (c.fuel == 0) continue;

    Store short_store;
    short_store.set_fuel(c.fuel - 1);
    auto r = Linker{}.instantiate(short_store, m);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().trap(), nullptr);
    EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
    EXPECT_EQ(short_store.fuel(), 0u);
    EXPECT_TRUE(StoreAccess::memories(short_store).empty());
    EXPECT_TRUE(StoreAccess::tables(short_store).empty());
    EXPECT_TRUE(StoreAccess::globals(short_store).empty());
  }
}

// An interrupt check is asked once per slice of fuel used, charges nothing, and ends the run
// when it says so.
TEST(Interrupt, AskedEverySliceAndEndsTheRunWhenItSaysSo) {
  constexpr std::string_view kLoop = R"((module (memory (export "memory") 1)
    (func (export "spin") (param i32) (local $i i32)
      (loop $l
        (memory.fill (i32.const 0) (i32.const 1) (i32.const 4096))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get 0)))))))";
  constexpr uint64_t kFuel = 50 * kInterruptSliceFuel;
  // Unchecked and checked runs use the same fuel when the check never says stop.
  Sandbox plain;
  ASSERT_TRUE(plain.load(kLoop, kFuel));
  ASSERT_TRUE(plain.call("spin", {Value::i32(10'000)}).has_value());
  const uint64_t used = kFuel - plain.store.fuel();
  ASSERT_GT(used, 10 * kInterruptSliceFuel);

  Sandbox checked;
  int asked = 0;
  ASSERT_TRUE(checked.load(kLoop, kFuel));
  checked.store.set_interrupt([&asked] {
    ++asked;
    return false;
  });
  EXPECT_EQ(checked.store.fuel(), kFuel) << "the fuel held back is still the store's";
  ASSERT_TRUE(checked.call("spin", {Value::i32(10'000)}).has_value());
  EXPECT_EQ(kFuel - checked.store.fuel(), used);
  EXPECT_GE(asked, static_cast<int>(used / kInterruptSliceFuel) - 1);
  EXPECT_FALSE(checked.store.interrupted());

  // Out of fuel, the same trap and no fuel left, checked or not.
  Sandbox short_checked;
  ASSERT_TRUE(short_checked.load(kLoop, used / 2));
  short_checked.store.set_interrupt([] { return false; });
  auto r = short_checked.call("spin", {Value::i32(10'000)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
  EXPECT_EQ(short_checked.store.fuel(), 0u);

  // Stopped at the third question: the run ends, having used about three slices.
  Sandbox stopped;
  int questions = 0;
  ASSERT_TRUE(stopped.load(kLoop, kFuel));
  stopped.store.set_interrupt([&questions] { return ++questions == 3; });
  auto s = stopped.call("spin", {Value::i32(1'000'000'000)});
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().trap(), nullptr);
  EXPECT_EQ(*s.error().trap(), Trap::Interrupted);
  EXPECT_TRUE(stopped.store.interrupted());
  const uint64_t spent = kFuel - stopped.store.fuel();
  EXPECT_GE(spent, 2 * kInterruptSliceFuel);
  EXPECT_LE(spent, 4 * kInterruptSliceFuel);
}

// Fuel handed over slice by slice runs every loop shape exactly as fuel given at once: the same
// results, traps, fuel left and memory, for budgets that end inside a slice or past the last.
TEST(Interrupt, SlicedFuelRunsLoopsExactlyAsWholeFuel) {
  const char* const programs[] = {
      // A fill loop of stores stepped by one, in rounds.
      R"((module (memory (export "memory") 1)
        (func (export "f") (result i32) (local $p i32) (local $r i32)
          (loop $round
            (local.set $p (i32.const 0))
            (loop $l
              (i32.store8 (local.get $p) (local.get $r))
              (local.set $p (i32.add (local.get $p) (i32.const 1)))
              (br_if $l (i32.lt_u (local.get $p) (i32.const 60000))))
            (local.set $r (i32.add (local.get $r) (i32.const 1)))
            (br_if $round (i32.lt_u (local.get $r) (i32.const 8))))
          (local.get $r))))",
      // A sum over a counter, and a scan for the next nonzero byte.
      R"((module (memory (export "memory") 1)
        (data (i32.const 50000) "\01")
        (func (export "f") (result i32) (local $i i32) (local $s i32) (local $p i32)
          (loop $l
            (local.set $s (i32.add (local.get $s) (local.get $i)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 300000))))
          (loop $scan
            (local.set $p (i32.add (local.get $p) (i32.const 1)))
            (br_if $scan (i32.eqz (i32.load8_u (local.get $p)))))
          (i32.add (local.get $s) (local.get $p)))))",
  };
  for (const char* wat : programs) {
    for (uint64_t budget :
         {uint64_t{150'000}, uint64_t{250'007}, uint64_t{1'000'003}, uint64_t{100'000'000}}) {
      SCOPED_TRACE(budget);
      Sandbox whole;
      Sandbox sliced;
      ASSERT_TRUE(whole.load(wat, budget));
      ASSERT_TRUE(sliced.load(wat, budget));
      sliced.store.set_interrupt([] { return false; });
      auto a = whole.call("f");
      auto b = sliced.call("f");
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a) {
        EXPECT_EQ(*a, *b);
      } else {
        EXPECT_EQ(a.error().to_string(), b.error().to_string());
      }
      EXPECT_EQ(whole.store.fuel(), sliced.store.fuel());
      for (uint32_t at = 0; at < 60'000; at += 997)
        EXPECT_EQ(whole.load_u32(at), sliced.load_u32(at)) << at;
    }
  }
}

}  // namespace
}  // namespace orvane::wasm::testing
