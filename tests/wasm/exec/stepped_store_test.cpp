// A loop that stores a constant at its counter and steps the counter, as a sieve clears the
// multiples of a prime and a fill sets a buffer, runs as one instruction whose rounds go on in a
// native loop that checks its bound, its budget and the end of memory once for the rounds ahead.
// Fuel is consensus: for every budget the run must stop, trap and leave its fuel and memory
// exactly where charging instruction by instruction does. The expectation comes from a model of
// the program below that charges each WebAssembly instruction one unit, one at a time.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wasm/exec/code_listing.h"
#include "wasm/exec/exec_fixture.h"
#include "wasm/exec/loop_compare.h"

namespace orvane::wasm::testing {
namespace {

constexpr uint32_t kMemory = 65536;

enum class Width { byte, word, wide };  // i32.store8, i32.store, i64.store

struct SteppedStoreCase {
  const char* name;
  Compare compare;
  Width width;
  bool step_in_local;   // the step is the parameter $step, else a constant
  bool bound_in_local;  // the bound is the parameter $bound, else a constant
  uint32_t addend;      // the store's address is the counter plus this ...
  uint32_t offset;      // ... plus this offset
  uint64_t value;       // stored, in the store's width
  int32_t start;
  int32_t step;
  int32_t bound;
  const char* form;    // the loop's internal instruction
  uint64_t sweep = 0;  // for a loop that never ends: the budgets swept, from 0
};

void PrintTo(const SteppedStoreCase& c, std::ostream* os) { *os << c.name; }

uint32_t width_bytes(Width w) {
  switch (w) {
    case Width::byte: return 1;
    case Width::word: return 4;
    case Width::wide: return 8;
  }
  return 0;
}

// The loop, then the result is the counter.
std::string module_text(const SteppedStoreCase& c) {
  const std::string store = c.width == Width::byte   ? "i32.store8"
                            : c.width == Width::word ? "i32.store"
                                                     : "i64.store";
  const std::string value =
      c.width == Width::wide ? "(i64.const " + std::to_string(static_cast<int64_t>(c.value)) + ")"
                             : "(i32.const " + std::to_string(static_cast<int32_t>(c.value)) + ")";
  const std::string step =
      c.step_in_local ? "(local.get $step)" : "(i32.const " + std::to_string(c.step) + ")";
  const std::string bound =
      c.bound_in_local ? "(local.get $bound)" : "(i32.const " + std::to_string(c.bound) + ")";
  return R"((module (memory (export "memory") 1)
    (func (export "f") (param $start i32) (param $step i32) (param $bound i32) (result i32) (local $i i32)
      (local.set $i (local.get $start))
      (loop $l
        ()" +
         store + " offset=" + std::to_string(c.offset) + " (i32.add (local.get $i) (i32.const " +
         std::to_string(c.addend) + ")) " + value + R"()
        (br_if $l ()" +
         compare_text(c.compare) + " (local.tee $i (i32.add (local.get $i) " + step + ")) " +
         bound +
         R"()))
      (local.get $i))))";
}

// What charging instruction by instruction gives.
struct Outcome {
  enum Kind { Returned, OutOfFuel, OutOfBounds } kind = Returned;
  uint64_t fuel_left = 0;
  uint32_t counter = 0;
  std::vector<uint8_t> memory = std::vector<uint8_t>(kMemory, 0);
};

Outcome model(const SteppedStoreCase& c, uint64_t budget) {
  Outcome out;
  uint64_t used = 0;
  // Charges `n` instructions; false when the budget runs out among them.
  const auto pay = [&](uint64_t n) {
    if (used + n > budget) {
      out.kind = Outcome::OutOfFuel;
      return false;
    }
    used += n;
    return true;
  };
  const uint32_t bytes = width_bytes(c.width);
  uint32_t i = static_cast<uint32_t>(c.start);
  if (!pay(2)) return out;  // get, set
  for (;;) {
    if (!pay(5)) return out;  // get, const, add, const, store
    const uint64_t address = uint64_t{static_cast<uint32_t>(i + c.addend)} + c.offset;
    if (address + bytes > kMemory) {
      out.kind = Outcome::OutOfBounds;
      out.fuel_left = budget - used;
      return out;
    }
    for (uint32_t k = 0; k < bytes; ++k)
      out.memory[address + k] = static_cast<uint8_t>(c.value >> (8 * k));
    if (!pay(7)) return out;  // get, step, add, tee, bound, compare, br_if
    i += static_cast<uint32_t>(c.step);
    if (!holds(c.compare, i, static_cast<uint32_t>(c.bound))) break;
  }
  if (!pay(1)) return out;  // get
  out.kind = Outcome::Returned;
  out.fuel_left = budget - used;
  out.counter = i;
  return out;
}

std::vector<SteppedStoreCase> stepped_store_cases() {
  constexpr uint64_t kOnes = 0x0101010101010101;
  return {
      // A sieve clearing multiples: a byte of 0, the step in a local, below a constant bound.
      {"sieve_step_in_a_local", Compare::lt_u, Width::byte, true, false, 1024, 0, 0x5a, 7, 13, 3000,
       "i32_store8_const_i32_add_br_if_i32_lt_u_imm"},
      // Consecutive bytes, the bound in a local.
      {"bytes_one_by_one_below_a_local", Compare::lt_u, Width::byte, false, true, 16, 3, 0xff, 2, 1,
       700, "i32_store8_const_i32_add_imm_br_if_i32_lt_u"},
      // A fill of i64 words with a constant beyond 32 bits, up to a bound it meets.
      {"wide_fill_to_the_bound", Compare::ne, Width::wide, false, false, 1024, 0, kOnes, 0, 8, 800,
       "i64_store_const_i32_add_imm_br_if_i32_ne_imm"},
      // A step that passes the bound without meeting it: the loop goes on until the address runs
      // off the end of memory.
      {"ne_passes_its_bound", Compare::ne, Width::byte, true, true, 0, kMemory - 400, 1, 0, 7, 300,
       "i32_store8_const_i32_add_br_if_i32_ne"},
      // A signed bound from a negative counter: the rounds below 0, then those from 0 on.
      {"lt_s_from_below_zero", Compare::lt_s, Width::word, false, false, 400, 0, 0x11223344, -60, 4,
       200, "i32_store_const_i32_add_imm_br_if_i32_lt_s_imm"},
      // A signed bound below zero.
      {"lt_s_below_a_negative_bound", Compare::lt_s, Width::byte, true, true, 300, 0, 3, -90, 3, -5,
       "i32_store8_const_i32_add_br_if_i32_lt_s"},
      // A counter that wraps at 32 bits on its way to the bound.
      {"ne_counter_wraps", Compare::ne, Width::byte, true, false, 500, 0, 9, -40, 3, 20,
       "i32_store8_const_i32_add_br_if_i32_ne_imm"},
      // ... and a counter near the top of the unsigned range, whose addresses wrap into memory.
      {"lt_u_near_the_top", Compare::lt_u, Width::byte, false, false, 0x1000, 0, 4, -0x100, 0x10,
       -0x10, "i32_store8_const_i32_add_imm_br_if_i32_lt_u_imm"},
      // A counter counting down by a step in a local.
      {"ne_counts_down", Compare::ne, Width::byte, true, false, 200, 0, 6, 90, -1, 0,
       "i32_store8_const_i32_add_br_if_i32_ne_imm"},
      // A stepped store running off the end of memory, whose bound is past it.
      {"runs_off_the_end_of_memory", Compare::lt_u, Width::byte, true, false, 0, 0, 2,
       kMemory - 300, 3, kMemory + 1000, "i32_store8_const_i32_add_br_if_i32_lt_u_imm"},
      // An i64 fill whose last word ends at the last byte of memory, and one that reaches past it.
      {"wide_fill_ends_at_the_last_byte", Compare::lt_u, Width::wide, false, false, 0, 8, kOnes,
       kMemory - 8 * 90 - 8, 8, kMemory - 8, "i64_store_const_i32_add_imm_br_if_i32_lt_u_imm"},
      {"wide_fill_reaches_past_the_end", Compare::lt_u, Width::wide, false, false, 0, 4, ~kOnes,
       kMemory - 8 * 70, 8, kMemory, "i64_store_const_i32_add_imm_br_if_i32_lt_u_imm"},
      // A step of 0 never ends the loop: every budget runs out.
      {"step_of_zero", Compare::ne, Width::byte, true, false, 40, 0, 5, 0, 0, 1,
       "i32_store8_const_i32_add_br_if_i32_ne_imm", 600},
      // A step larger than the whole span: one round.
      {"one_round", Compare::lt_u, Width::word, true, true, 64, 0, 0x01020304, 3, 5000, 400,
       "i32_store_const_i32_add_br_if_i32_lt_u"},
  };
}

class SteppedStore : public ::testing::TestWithParam<SteppedStoreCase> {};

TEST_P(SteppedStore, StopsAndTrapsWhereInstructionByInstructionChargingDoes) {
  const SteppedStoreCase& c = GetParam();
  const std::string wat = module_text(c);
  ModuleHandle m = compile_text(wat);
  ASSERT_TRUE(m);
  // The one-instruction loop must really form, or the sweep below would only test the plain
  // instructions.
  const std::string text = listing(m->functions.at(0));
  ASSERT_NE(text.find(std::string(" ") + c.form + " "), std::string::npos) << text;

  uint64_t last = c.sweep;
  if (last == 0) {
    const Outcome whole = model(c, UINT64_MAX / 2);
    ASSERT_NE(whole.kind, Outcome::OutOfFuel);
    last = UINT64_MAX / 2 - whole.fuel_left + 40;
  }
  ASSERT_GT(last, 40u);
  std::vector<uint8_t> memory_after(kMemory);
  for (uint64_t budget = 0; budget <= last; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    const Outcome want = model(c, budget);
    Store store;
    store.set_fuel(1'000'000);
    auto inst = Linker{}.instantiate(store, m);
    ASSERT_TRUE(inst.has_value());
    store.set_fuel(budget);
    const std::vector<Value> args{Value::i32(c.start), Value::i32(c.step), Value::i32(c.bound)};
    auto r = store.call((*inst)->get_func("f"), args);
    switch (want.kind) {
      case Outcome::OutOfFuel:
        ASSERT_FALSE(r.has_value());
        ASSERT_NE(r.error().trap(), nullptr);
        EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
        EXPECT_EQ(store.fuel(), 0u);
        break;
      case Outcome::OutOfBounds:
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "wasm trap: out of bounds memory access");
        EXPECT_EQ(store.fuel(), want.fuel_left);
        break;
      case Outcome::Returned:
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(static_cast<uint32_t>((*r)[0].as_i32()), want.counter);
        EXPECT_EQ(store.fuel(), want.fuel_left);
        break;
    }
    // Exactly the stores paid for are done, no byte more.
    ASSERT_TRUE((*inst)->get_memory("memory")->read(0, memory_after));
    if (memory_after != want.memory) {
      size_t first = 0;
      while (memory_after[first] == want.memory[first]) ++first;
      ADD_FAILURE() << "memory differs first at " << first << ": " << int{memory_after[first]}
                    << ", want " << int{want.memory[first]};
    }
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, SteppedStore, ::testing::ValuesIn(stepped_store_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::wasm::testing
