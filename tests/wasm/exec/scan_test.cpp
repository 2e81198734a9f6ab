// A loop that scans bytes for the next nonzero one and steps two locals beside its counter, as a
// sieve looks for its primes, runs as one native loop that reads eight bytes at a time where it
// can. Fuel is consensus: for every budget the run must stop, trap and leave its fuel and memory
// exactly where charging instruction by instruction does. The expectation comes from a model of
// the program below that charges each WebAssembly instruction one unit, one at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wasm/detail/loop_handlers.h"
#include "wasm/exec/code_listing.h"
#include "wasm/exec/exec_fixture.h"
#include "wasm/exec/loop_compare.h"

namespace orvane::wasm::testing {
namespace {

constexpr uint32_t kOut = 30000;  // where each nonzero byte found leaves the counter's low byte

struct ScanCase {
  const char* name;
  Compare compare;
  bool bound_in_local;  // the bound is the parameter, else a constant
  uint32_t step;
  uint32_t addend;  // the load reads at the counter plus this
  uint32_t data_at;
  std::vector<uint8_t> data;
  int32_t start;
  int32_t bound;
  const char* form;  // the loop end's internal instruction
};

std::string data_text(const std::vector<uint8_t>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += '\\';
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// The scan, then a, b and the counter stored at 0, 4 and 8; the result is the count of nonzero
// bytes found.
std::string module_text(const ScanCase& c) {
  const std::string bound =
      c.bound_in_local ? "(local.get $bound)" : "(i32.const " + std::to_string(c.bound) + ")";
  return R"((module (memory (export "memory") 1) (data (i32.const )" + std::to_string(c.data_at) +
         ") \"" + data_text(c.data) + R"(")
    (func (export "f") (param $start i32) (param $bound i32) (result i32)
      (local $i i32) (local $a i32) (local $b i32) (local $found i32)
      (local.set $i (local.get $start))
      (loop $l
        (block $skip
          (br_if $skip (i32.eqz (i32.load8_u (i32.add (local.get $i) (i32.const )" +
         std::to_string(c.addend) + R"()))))
          (i32.store8 offset=)" +
         std::to_string(kOut) + R"( (local.get $found) (local.get $i))
          (local.set $found (i32.add (local.get $found) (i32.const 1))))
        (local.set $a (i32.add (local.get $a) (i32.const 2)))
        (local.set $b (i32.add (local.get $b) (i32.const 3)))
        (br_if $l ()" +
         compare_text(c.compare) + " (local.tee $i (i32.add (local.get $i) (i32.const " +
         std::to_string(c.step) + "))) " + bound + R"()))
      (i32.store (i32.const 0) (local.get $a))
      (i32.store (i32.const 4) (local.get $b))
      (i32.store (i32.const 8) (local.get $i))
      (local.get $found))))";
}

// What charging instruction by instruction gives.
struct Outcome {
  enum Kind { Returned, OutOfFuel, OutOfBounds } kind = Returned;
  uint64_t fuel_left = 0;
  uint32_t found = 0;
  std::vector<std::pair<uint32_t, uint8_t>> found_bytes;  // the stores done, in order
  uint32_t a = 0, b = 0, counter = 0;                     // stored at the end when it returns
};

Outcome model(const ScanCase& c, uint64_t budget) {
  std::vector<uint8_t> memory(65536, 0);
  for (size_t i = 0; i < c.data.size(); ++i) memory[c.data_at + i] = c.data[i];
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
  uint32_t i = static_cast<uint32_t>(c.start), a = 0, b = 0, found = 0;
  if (!pay(2)) return out;
  for (;;) {
    if (!pay(4)) return out;  // get, const, add, load
    const uint64_t address = uint64_t{static_cast<uint32_t>(i + c.addend)};
    if (address + 1 > memory.size()) {
      out.kind = Outcome::OutOfBounds;
      out.fuel_left = budget - used;
      return out;
    }
    const uint8_t byte = memory[address];
    if (!pay(2)) return out;  // eqz, br_if
    if (byte != 0) {
      if (!pay(3)) return out;  // get, get, store8
      memory[kOut + found] = static_cast<uint8_t>(i);
      out.found_bytes.emplace_back(kOut + found, static_cast<uint8_t>(i));
      if (!pay(4)) return out;
      ++found;
    }
    if (!pay(8)) return out;  // the two side steps
    a += 2;
    b += 3;
    if (!pay(7)) return out;  // get, const, add, tee, bound, compare, br_if
    i += c.step;
    if (!holds(c.compare, i, static_cast<uint32_t>(c.bound))) break;
  }
  if (!pay(10)) return out;  // three stores of three, the result
  out.kind = Outcome::Returned;
  out.fuel_left = budget - used;
  out.found = found;
  out.a = a;
  out.b = b;
  out.counter = i;
  return out;
}

// Bytes with nonzero ones after runs of zeros of every length around a word's eight.
std::vector<uint8_t> runs_of_zeros(std::initializer_list<int> runs) {
  std::vector<uint8_t> bytes;
  for (int run : runs) {
    bytes.insert(bytes.end(), static_cast<size_t>(run), 0);
    bytes.push_back(static_cast<uint8_t>(0x80 | bytes.size()));
  }
  return bytes;
}

const std::vector<uint8_t> kRuns = runs_of_zeros({0, 1, 7, 8, 9, 0, 15, 16, 17, 3});
// ... and runs over several blocks of sixteen, around their multiples.
const std::vector<uint8_t> kLongRuns = runs_of_zeros({31, 32, 33, 47, 64, 5});

std::vector<ScanCase> scan_cases() {
  return {
      // The bound falls inside a run of zeros, between words and within one.
      {"ne_constant_bound_in_a_zero_run", Compare::ne, false, 1, 100, 100, kRuns, 0, 73,
       "side_steps_scan_i32_add_imm_br_if_i32_ne_imm"},
      {"ne_bound_past_the_last_nonzero", Compare::ne, false, 1, 100, 100, kRuns, 0, 101,
       "side_steps_scan_i32_add_imm_br_if_i32_ne_imm"},
      {"lt_u_bound_in_a_local", Compare::lt_u, true, 1, 100, 100, kRuns, 0, 61,
       "side_steps_scan_i32_add_imm_br_if_i32_lt_u"},
      // A counter from below zero: its first addresses wrap at 32 bits.
      {"lt_s_from_a_negative_counter", Compare::lt_s, false, 1, 105, 100, kRuns, -5, 50,
       "side_steps_scan_i32_add_imm_br_if_i32_lt_s_imm"},
      // The counter stepped by two reads every other byte, one at a time.
      {"lt_u_bound_in_a_long_zero_run", Compare::lt_u, false, 1, 100, 100, kLongRuns, 0, 180,
       "side_steps_scan_i32_add_imm_br_if_i32_lt_u_imm"},
      {"ne_past_long_zero_runs", Compare::ne, true, 1, 100, 100, kLongRuns, 0, 300,
       "side_steps_scan_i32_add_imm_br_if_i32_ne"},
      {"ne_stepped_by_two", Compare::ne, true, 2, 100, 100, kRuns, 0, 84,
       "side_steps_scan_i32_add_imm_br_if_i32_ne"},
      // Zeros up to the end of memory: the scan meets the last words, then loads past the end.
      {"runs_off_the_end_of_memory", Compare::lt_u, false, 1, 65536 - 29, 65536 - 29,
       runs_of_zeros({2, 10}), 0, 1000, "side_steps_scan_i32_add_imm_br_if_i32_lt_u_imm"},
      // A bound that the loop meets at the very last byte of memory.
      {"ends_at_the_last_byte", Compare::ne, false, 1, 65536 - 21, 65536 - 21, runs_of_zeros({11}),
       0, 21, "side_steps_scan_i32_add_imm_br_if_i32_ne_imm"},
  };
}

class SideSteppedScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SideSteppedScan, StopsAndTrapsWhereInstructionByInstructionChargingDoes) {
  const ScanCase& c = GetParam();
  const std::string wat = module_text(c);
  ModuleHandle m = compile_text(wat);
  ASSERT_TRUE(m);
  // The fast forms must really form, or the sweep below would only test the plain instructions:
  // the loop end's, and the count of a nonzero byte that falls into the loop end's run.
  const std::string text = listing(m->functions.at(0));
  ASSERT_NE(text.find(std::string(" ") + c.form + " "), std::string::npos) << text;
  ASSERT_NE(text.find(" i32_add_imm_enter "), std::string::npos) << text;

  const Outcome whole = model(c, UINT64_MAX / 2);
  const uint64_t total = UINT64_MAX / 2 - whole.fuel_left;
  ASSERT_GT(total, 100u);
  for (uint64_t budget = 0; budget <= total + 40; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    const Outcome want = model(c, budget);
    Store store;
    store.set_fuel(1'000'000);
    auto inst = Linker{}.instantiate(store, m);
    ASSERT_TRUE(inst.has_value());
    store.set_fuel(budget);
    const std::vector<Value> args{Value::i32(c.start), Value::i32(c.bound)};
    auto r = store.call((*inst)->get_func("f"), args);
    MemoryInstance* memory = (*inst)->get_memory("memory");
    const auto byte_at = [&](uint32_t at) {
      uint8_t v[1] = {};
      EXPECT_TRUE(memory->read(at, v));
      return v[0];
    };
    const auto word_at = [&](uint32_t at) {
      uint8_t v[4] = {};
      EXPECT_TRUE(memory->read(at, v));
      return uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24;
    };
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
        EXPECT_EQ((*r)[0].as_i32(), static_cast<int32_t>(want.found));
        EXPECT_EQ(store.fuel(), want.fuel_left);
        EXPECT_EQ(word_at(0), want.a);
        EXPECT_EQ(word_at(4), want.b);
        EXPECT_EQ(word_at(8), want.counter);
        break;
    }
    // Exactly the stores paid for are done.
    for (const auto& [at, value] : want.found_bytes) EXPECT_EQ(byte_at(at), value) << "at " << at;
    EXPECT_EQ(byte_at(kOut + static_cast<uint32_t>(want.found_bytes.size())), 0)
        << "one store too many";
    if (::testing::Test::HasFailure()) break;
  }
}

// The block readers the scan counts zero bytes with, the portable one too where the scan uses
// another: for a first nonzero byte at every place, of every bit, with any bytes after it, and
// for none, the count is the zeros before it, capped at what a block counts.
template <class Scan>
void counts_leading_zeros() {
  for (uint32_t first = 0; first <= Scan::kBytes; ++first) {
    for (int bit = 0; bit < 8; ++bit) {
      std::array<uint8_t, Scan::kBytes> block{};
      for (uint32_t i = first; i < Scan::kBytes; ++i)
        block[i] = static_cast<uint8_t>(i == first ? 1u << bit : i * 37 + bit);
      EXPECT_EQ(Scan::leading_zeros(block.data()), std::min(first, Scan::kCounted))
          << "first " << first << " bit " << bit;
    }
  }
}

TEST(ScanBlocks, CountTheZerosBeforeTheFirstNonzeroByte) {
  counts_leading_zeros<WordScan>();
  counts_leading_zeros<ByteScan>();
}

INSTANTIATE_TEST_SUITE_P(Programs, SideSteppedScan, ::testing::ValuesIn(scan_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::wasm::testing
