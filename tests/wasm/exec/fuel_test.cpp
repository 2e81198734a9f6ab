// Fuel is consensus: every node must leave exactly the same fuel after the same run, however the
// interpreter batches its charging. The expected figures below are counted by hand, one unit per
// executed instruction except nop, drop, block, loop, else, end, unreachable and return.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "wasm/exec/code_listing.h"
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
    {"add", R"((module (func (export "f") (result i32) (i32.add (i32.const 1) (i32.const 2)))))", 3,
     3},
    // only the constant costs
    {"free", R"((module (func (export "f") nop (block nop (loop nop)) (drop (i32.const 5)))))", 1,
     0},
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
    // Loops in a loop, each closed by a plain branch back, so that the back edges taken in turn
    // go to two heads: the outer head 4 times (get, const, ge_u, br_if); 3 outer rounds of
    // const, set, 3 inner heads of 4, 2 inner rounds of get, const, add, set, get, const, add,
    // set, br, and get, const, add, set, br; get: 16 + 3 * (2 + 12 + 18 + 5) + 1.
    {"loops_in_a_loop",
     R"((module (func (export "f") (result i32) (local $i i32) (local $j i32) (local $n i32)
          (block $outer_done
            (loop $outer
              (br_if $outer_done (i32.ge_u (local.get $i) (i32.const 3)))
              (local.set $j (i32.const 0))
              (block $inner_done
                (loop $inner
                  (br_if $inner_done (i32.ge_u (local.get $j) (i32.const 2)))
                  (local.set $n (i32.add (local.get $n) (i32.const 1)))
                  (local.set $j (i32.add (local.get $j) (i32.const 1)))
                  (br $inner)))
              (local.set $i (i32.add (local.get $i) (i32.const 1)))
              (br $outer)))
          (local.get $n))))",
     128, 6},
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
    {"select",
     R"((module (func (export "f") (result i32) (select (i32.const 1) (i32.const 2) (i32.const 0)))))",
     4, 2},
    // const, const, store, const, load
    {"memory",
     R"((module (memory 1) (func (export "f") (result i32)
          (i32.store (i32.const 0) (i32.const 5)) (i32.load (i32.const 0)))))",
     5, 5},
    // local.tee keeps the value: const, tee, get, add
    {"tee", R"((module (func (export "f") (result i32) (local i32)
          (i32.add (local.tee 0 (i32.const 4)) (local.get 0)))))",
     4, 8},
    // Setting a local to the zero it starts with costs as any set: const, set, get, const, add
    {"zero_set_at_entry",
     R"((module (func (export "f") (result i32) (local i64)
          (local.set 0 (i64.const 0))
          (i32.wrap_i64 (i64.add (local.get 0) (i64.const 2))))))",
     6, 2},
    // ... but a parameter does not start at zero: const, call; g: const, set, get
    {"zero_set_of_a_parameter",
     R"((module (func $g (param i32) (result i32) (local.set 0 (i32.const 0)) (local.get 0))
          (func (export "f") (result i32) (call $g (i32.const 7)))))",
     5, 0},
    // ... nor a local already set on some path: const, if, const, set; const, set, get
    {"zero_set_after_a_conditional_set",
     R"((module (func (export "f") (result i32) (local $a i32)
          (if (i32.const 1) (then (local.set $a (i32.const 9))))
          (local.set $a (i32.const 0))
          (local.get $a))))",
     7, 0},
    // ... nor inside a loop, whose next round sees the previous round's value: three rounds of
    // const, set; get, const, add, set; get, get, add, set; get, const, add, set; get, const,
    // lt_u, br_if (18); then get
    {"zero_set_in_a_loop",
     R"((module (func (export "f") (result i32) (local $a i32) (local $s i32) (local $i i32)
          (loop $l
            (local.set $a (i32.const 0))
            (local.set $a (i32.add (local.get $a) (i32.const 5)))
            (local.set $s (i32.add (local.get $s) (local.get $a)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
          (local.get $s))))",
     55, 15},
    // ... nor after a loop that set it: const, set (in the loop); const, set, get
    {"zero_set_after_a_loop",
     R"((module (func (export "f") (result i32) (local $a i32)
          (loop (local.set $a (i32.const 4)))
          (local.set $a (i32.const 0))
          (local.get $a))))",
     5, 0},
    // Negative zero is not the zero a float local starts with: const, set, get, reinterpret
    {"negative_zero_float",
     R"((module (func (export "f") (result i32) (local f32)
          (local.set 0 (f32.const -0))
          (i32.reinterpret_f32 (local.get 0)))))",
     4, INT32_MIN},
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

// Accesses whose address is an `i32.add` right before them, and stores of a constant value, run
// as one instruction each, and a local set while its old value waits on the operand stack gets
// that value copied out ahead of the instruction that computes the new one; charging must still
// go instruction by instruction. Every program
// below is swept over every budget up to past its end: short of `end` (the trapping
// instruction, or the total when it returns) it runs out of fuel with exactly the stores it paid
// for done; from `end` on it traps there, or returns, with the rest of the budget left.
struct AccessStore {
  uint64_t pos;  // the store is the pos-th instruction charged
  uint32_t address;
  uint32_t value;  // of the little-endian u32 at `address`, masked to `bytes`
  int bytes;
  uint32_t before = 0;  // what it holds before the store (a data segment's bytes)
};

struct FusedCase {
  const char* name;
  const char* wat;
  uint64_t end;
  bool traps;  // out of bounds at instruction `end`; else returns `result` having used `end`
  int32_t result;
  std::vector<AccessStore> stores;
  // Internal instructions the program must become, space-separated; `!name`: must not contain.
  const char* forms = nullptr;
};

class FusedShapes : public ::testing::TestWithParam<FusedCase> {};

TEST_P(FusedShapes, ChargesAndTrapsInstructionByInstruction) {
  const FusedCase& c = GetParam();
  if (c.forms) {
    // The shape must really form, or the sweep below would only test the plain instructions.
    ModuleHandle m = compile_text(c.wat);
    ASSERT_TRUE(m);
    const std::string text = listing(m->functions.at(0));
    std::istringstream forms(c.forms);
    for (std::string form; forms >> form;) {
      const bool absent = form[0] == '!';
      std::string needle = " ";
      needle.append(form, absent ? 1 : 0, std::string::npos);
      needle += ' ';
      EXPECT_EQ(text.find(needle) == std::string::npos, absent) << form << "\n" << text;
    }
  }
  // Budgets well past `end` also pay for the whole run of the trapping instruction, so the trap
  // is met with the run charged up front as well as in the copy a short budget runs.
  for (uint64_t budget = 0; budget <= c.end + 24; ++budget) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    Sandbox s;
    ASSERT_TRUE(s.load(c.wat));
    auto r = s.call_with_fuel("f", budget);
    if (budget < c.end) {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(r.error().trap(), nullptr);
      EXPECT_EQ(*r.error().trap(), Trap::OutOfFuel);
      EXPECT_EQ(s.store.fuel(), 0u);
    } else if (c.traps) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "wasm trap: out of bounds memory access");
      EXPECT_EQ(s.store.fuel(), budget - c.end);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].as_i32(), c.result);
      EXPECT_EQ(s.store.fuel(), budget - c.end);
    }
    for (const AccessStore& st : c.stores) {
      const uint32_t mask = st.bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * st.bytes)) - 1;
      const uint32_t expected = budget >= st.pos ? st.value : st.before;
      EXPECT_EQ(s.load_u32(st.address) & mask, expected) << "store at " << st.pos;
    }
  }
}

const FusedCase kFusedCases[] = {
    // Operations whose second operand is an operation by a constant, each one instruction:
    // 1 const, 2 set; 3 get, 4 get, 5 const, 6 shr_s, 7 sub, 8 set (3); 9 const, 10 get, 11 get,
    // 12 const, 13 rotl, 14 mul, 15 store (3 * 80); 16 const, 17 get, 18 get, 19 const, 20 and,
    // 21 or, 22 store at 65534 traps
    {"operand_folds_feed_stores",
     R"((module (memory (export "memory") 1) (func (export "f") (local $i i32) (local $a i32)
          (local.set $i (i32.const 5))
          (local.set $a (i32.sub (local.get $i) (i32.shr_s (local.get $i) (i32.const 1))))
          (i32.store (i32.const 0) (i32.mul (local.get $a) (i32.rotl (local.get $i) (i32.const 4))))
          (i32.store (i32.const 65534) (i32.or (local.get $a) (i32.and (local.get $i) (i32.const 12)))))))",
     22,
     true,
     0,
     {{15, 0, 240, 4}},
     "i32_sub_i32_shr_s_imm i32_mul_i32_rotl_imm i32_or_i32_and_imm"},
    // The same in a loop of i64 values, three rounds of 24: get, get, extend, const, xor, add, set;
    // get, const, shl, get, get, const, shl, sub, store (16th: -x at 8 * round); get, const, add,
    // set; get, const, lt_u, br_if; then get, wrap. x: 256, 513, 771
    {"operand_folds_in_a_loop",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32) (local $x i64)
          (loop $l
            (local.set $x (i64.add (local.get $x) (i64.xor (i64.extend_i32_u (local.get $i)) (i64.const 0x100))))
            (i64.store (i32.shl (local.get $i) (i32.const 3))
                       (i64.sub (local.get $x) (i64.shl (local.get $x) (i64.const 1))))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
          (i32.wrap_i64 (local.get $x)))))",
     74,
     false,
     771,
     {{16, 0, 0xFFFFFF00, 4},
      {16, 4, 0xFFFFFFFF, 4},
      {40, 8, 0xFFFFFDFF, 4},
      {40, 12, 0xFFFFFFFF, 4},
      {64, 16, 0xFFFFFCFD, 4},
      {64, 20, 0xFFFFFFFF, 4}},
     "i64_add_i64_xor_imm i64_sub_i64_shl_imm"},
    // Stores of an operation by a constant just computed, one instruction each: 1-8 four sets
    // (p, v, x; z stays 0); 9 get, 10 get, 11 const, 12 add, 13 store8 at 65528; 14-18 store16
    // of v >> 4 at 65530; 19 get z, 20 get, 21 const, 22 mul, 23 i64 store of 6 at 8; 24 get,
    // 25 get, 26 const, 27 xor, 28 store at 65534 traps and writes nothing
    {"stored_operation_by_constant",
     R"((module (memory (export "memory") 1)
          (func (export "f") (local $p i32) (local $v i32) (local $x i64) (local $z i32)
          (local.set $p (i32.const 65528))
          (local.set $v (i32.const 0x1234))
          (local.set $x (i64.const -3))
          (local.set $z (i32.const 0))
          (i32.store8 (local.get $p) (i32.add (local.get $v) (i32.const 1)))
          (i32.store16 offset=2 (local.get $p) (i32.shr_u (local.get $v) (i32.const 4)))
          (i64.store offset=8 (local.get $z) (i64.mul (local.get $x) (i64.const -2)))
          (i32.store offset=6 (local.get $p) (i32.xor (local.get $v) (i32.const 0xff))))))",
     28,
     true,
     0,
     {{13, 65528, 0x35, 1},
      {18, 65530, 0x0123, 2},
      {23, 8, 6, 4},
      {23, 12, 0, 4},
      {99, 65532, 0, 4}},
     "i32_store8_i32_add_imm i32_store16_i32_shr_u_imm i64_store_i64_mul_imm i32_store_i32_xor_imm"},
    // The same in a loop, three rounds of 26: get, const, shl, get, const, add, store16 (7th, of
    // 0x100 + i at 2i); get, const, shl, get, const, add, store (14th, of x + 2^32 at 64 + 8i: a
    // constant wider than 32 bits keeps the add apart); get, const, add, set twice; get, const,
    // lt_u, br_if; then get
    {"stored_operation_in_a_loop",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32) (local $x i64)
          (loop $l
            (i32.store16 (i32.shl (local.get $i) (i32.const 1)) (i32.add (local.get $i) (i32.const 0x100)))
            (i64.store offset=64 (i32.shl (local.get $i) (i32.const 3))
                       (i64.add (local.get $x) (i64.const 0x100000000)))
            (local.set $x (i64.add (local.get $x) (i64.const 1)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
          (local.get $i))))",
     79,
     false,
     3,
     {{7, 0, 0x100, 2},
      {14, 64, 0, 4},
      {14, 68, 1, 4},
      {33, 2, 0x101, 2},
      {40, 72, 1, 4},
      {40, 76, 1, 4},
      {59, 4, 0x102, 2},
      {66, 80, 2, 4},
      {66, 84, 1, 4}},
     "i32_store16_i32_add_imm !i64_store_i64_add_imm"},
    // Operations taking a loaded value, with the address kept in a local by `local.tee`: 1-4 two
    // sets (p = 12, s = 100); 5 get, 6 get, 7 const, 8 add, 9 tee (q = 20), 10 load8_s (-2),
    // 11 sub, 12 set (s = 102); 13 const, 14 set (q = 1000); 15 const, 16 get (the old q), 17 get,
    // 18 const, 19 add, 20 tee (q = 16), 21 load (5), 22 add, 23 store of 1005 at 0; 24 get,
    // 25 get, 26 const, 27 add, 28 tee (q = 16), 29 load, 30 add, 31 set (q = 107: the sum lands
    // after the address); 32-34 store of q at 4, 35-37 of s at 8; 38 get, 39 get, 40 const,
    // 41 add, 42 tee, 43 load16_u at 65542 traps
    {"loaded_operand_with_kept_address",
     R"((module (memory (export "memory") 1) (data (i32.const 16) "\05\00\00\00\fe\ff")
          (func (export "f") (local $p i32) (local $s i32) (local $q i32)
          (local.set $p (i32.const 12))
          (local.set $s (i32.const 100))
          (local.set $s (i32.sub (local.get $s) (i32.load8_s (local.tee $q (i32.add (local.get $p) (i32.const 8))))))
          (local.set $q (i32.const 1000))
          (i32.store (i32.const 0)
                     (i32.add (local.get $q) (i32.load (local.tee $q (i32.add (local.get $p) (i32.const 4))))))
          (local.set $q (i32.add (local.get $s) (i32.load (local.tee $q (i32.add (local.get $p) (i32.const 4))))))
          (i32.store (i32.const 4) (local.get $q))
          (i32.store (i32.const 8) (local.get $s))
          (drop (i32.add (local.get $s) (i32.load16_u (local.tee $q (i32.add (local.get $p) (i32.const 65530)))))))))",
     43,
     true,
     0,
     {{23, 0, 1005, 4}, {34, 4, 107, 4}, {37, 8, 102, 4}}},
    // A loaded byte combined into an i64 in a loop, three rounds of 18: get, get, load8_u, xor,
    // set; get, const, shl, get, store (10th: x at 64 + 8i); get, const, add, set; get, const,
    // lt_u, br_if; then get, wrap. x: 2, 1, 5
    {"loaded_operand_in_a_loop",
     R"((module (memory (export "memory") 1) (data (i32.const 0) "\01\02\03\04\05\06\07\08")
          (func (export "f") (result i32) (local $i i32) (local $x i64)
          (loop $l
            (local.set $x (i64.xor (local.get $x) (i64.load8_u offset=1 (local.get $i))))
            (i64.store offset=64 (i32.shl (local.get $i) (i32.const 3)) (local.get $x))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
          (i32.wrap_i64 (local.get $x)))))",
     56,
     false,
     5,
     {{10, 64, 2, 4}, {28, 72, 1, 4}, {46, 80, 5, 4}}},
    // A join between the operation by a constant and the add it feeds keeps them apart, each in
    // its own run: 1 const, 2 set; 3 const, 4 get, 5 const, 6 get, 7 eqz, 8 br_if (not taken),
    // 9 get, 10 const, 11 xor, 12 add, 13 store (6 + 7); 14 const, 15 const, 16 store traps
    {"join_between_operand_and_fold",
     R"((module (memory (export "memory") 1) (func (export "f") (local $i i32)
          (local.set $i (i32.const 6))
          (i32.store (i32.const 0)
            (i32.add (local.get $i)
                     (block (result i32)
                       (drop (br_if 0 (i32.const 9) (i32.eqz (local.get $i))))
                       (i32.xor (local.get $i) (i32.const 1)))))
          (i32.store (i32.const 65535) (i32.const 0)))))",
     16,
     true,
     0,
     {{13, 0, 13, 4}},
     "!i32_add_i32_xor_imm"},
    // Words updated in place in a loop that runs off the end of memory, the loaded value taken
    // second by an operation that commutes: 1-4 two sets (i = 65524, k); then rounds of 14: get,
    // get, get, load, xor, store (the 6th: 10, 24, 38), get, const, add, set, get, const, ne,
    // br_if; the fourth round's load at 65536 traps, the 50th instruction
    {"update_in_place_off_the_end",
     R"((module (memory (export "memory") 1)
          (data (i32.const 65524) "\01\02\03\04\05\06\07\08\09\0a\0b\0c")
          (func (export "f") (local $i i32) (local $k i32)
          (local.set $i (i32.const 65524))
          (local.set $k (i32.const 0x01010101))
          (loop $l
            (i32.store (local.get $i) (i32.xor (local.get $k) (i32.load (local.get $i))))
            (local.set $i (i32.add (local.get $i) (i32.const 4)))
            (br_if $l (i32.ne (local.get $i) (i32.const 0)))))))",
     50,
     true,
     0,
     {{10, 65524, 0x05020300, 4, 0x04030201},
      {24, 65528, 0x09060704, 4, 0x08070605},
      {38, 65532, 0x0d0a0b08, 4, 0x0c0b0a09}},
     "i32_load_i32_xor_i32_store"},
    // Bytes updated by a constant in a counted loop, three rounds of 14: get, get, load8_u,
    // const, sub, store8 (the 6th: 6, 20, 34), get, const, add, set, get, const, lt_u, br_if;
    // then get
    {"update_in_place_in_a_loop",
     R"((module (memory (export "memory") 1) (data (i32.const 0) "\10\20\30")
          (func (export "f") (result i32) (local $i i32)
          (loop $l
            (i32.store8 (local.get $i) (i32.sub (i32.load8_u (local.get $i)) (i32.const 3)))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
          (local.get $i))))",
     43,
     false,
     3,
     {{6, 0, 0x0d, 1, 0x10}, {20, 1, 0x1d, 1, 0x20}, {34, 2, 0x2d, 1, 0x30}},
     "i32_load8_u_i32_sub_imm_i32_store8"},
    // 1 const, 2 set; 3 const, 4 const, 5 store; 6 get, 7 const, 8 add, 9 load of 65534..65537
    {"load_after_add_of_constant",
     R"((module (memory (export "memory") 1) (func (export "f") (local $p i32)
          (local.set $p (i32.const 65533))
          (i32.store (i32.const 0) (i32.const 7))
          (drop (i32.load (i32.add (local.get $p) (i32.const 1))))
          (i32.store (i32.const 4) (i32.const 8)))))",
     9,
     true,
     0,
     {{5, 0, 7, 4}, {99, 4, 8, 4}}},
    // 1-4 two sets; 5 const, 6 const, 7 store; 8 const, 9 get, 10 get, 11 add (wraps to 8),
    // 12 load, 13 store; 14 get, 15 const, 16 add (wraps to 0), 17 load at offset 65536
    {"add_wraps_before_the_offset",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $p i32) (local $q i32)
          (local.set $p (i32.const -1))
          (local.set $q (i32.const 9))
          (i32.store (i32.const 8) (i32.const 5))
          (i32.store (i32.const 12) (i32.load (i32.add (local.get $p) (local.get $q))))
          (drop (i32.load offset=65536 (i32.add (local.get $p) (i32.const 1))))
          (i32.const 0))))",
     17,
     true,
     0,
     {{7, 8, 5, 4}, {13, 12, 5, 4}}},
    // 1 const, 2 set; 3 get, 4 const, 5 add, 6 const, 7 store8 at 65532; 8-11 the same for a
    // store16 at 65535, 12: its second byte is out of bounds and no byte is written
    {"constant_stored_after_add",
     R"((module (memory (export "memory") 1) (func (export "f") (local $p i32)
          (local.set $p (i32.const 65530))
          (i32.store8 (i32.add (local.get $p) (i32.const 2)) (i32.const 1))
          (i32.store16 (i32.add (local.get $p) (i32.const 5)) (i32.const 0x102)))))",
     12,
     true,
     0,
     {{7, 65532, 1, 4}}},
    // 1-4 two sets; 5 get, 6 const, 7 add, 8 get, 9 i64.store at 65528; 10-13, 14: i64.store32
    // at 65533 reaches 65537
    {"local_stored_after_add",
     R"((module (memory (export "memory") 1) (func (export "f") (local $p i32) (local $v i64)
          (local.set $p (i32.const 65520))
          (local.set $v (i64.const 0x0807060504030201))
          (i64.store (i32.add (local.get $p) (i32.const 8)) (local.get $v))
          (i64.store32 (i32.add (local.get $p) (i32.const 13)) (local.get $v)))))",
     14,
     true,
     0,
     {{9, 65528, 0x04030201, 4}, {9, 65532, 0x08070605, 4}}},
    // three rounds of 20: get, const, add, const, store8 (5th); get, get, const, add, load8_u,
    // add, set; get, const, add, set; get, const, lt_u, br_if; then get
    {"loop_stores_and_reads_back",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32) (local $s i32)
          (loop $l
            (i32.store8 (i32.add (local.get $i) (i32.const 16)) (i32.const 1))
            (local.set $s (i32.add (local.get $s) (i32.load8_u (i32.add (local.get $i) (i32.const 16)))))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3))))
          (local.get $s))))",
     61,
     false,
     3,
     {{5, 16, 1, 1}, {25, 17, 1, 1}, {45, 18, 1, 1}}},
    // A local is set while its old value still waits on the operand stack, as a store address:
    // 1 const, 2 set; 3 get (8); 4 get, 5 load (65533), 6 set, 7 get, 8 const, 9 add, 10 store
    // at the old address plus 4; 11 get, 12 load at 65533 traps
    {"local_set_while_its_old_value_waits",
     R"((module (memory (export "memory") 1) (data (i32.const 8) "\fd\ff\00\00")
          (func (export "f") (local $a i32)
            (local.set $a (i32.const 8))
            local.get $a
            local.get $a
            i32.load
            local.set $a
            local.get $a
            i32.const 1
            i32.add
            i32.store offset=4
            local.get $a
            i32.load
            drop)))",
     12,
     true,
     0,
     {{10, 12, 65534, 4}}},
    // 1-4 two sets; 5 get (3 stays); 6 get, 7 get, 8 mul, 9 set (15); 10 get, 11 sub: 3 - 15
    {"old_and_new_value_of_a_local",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $x i32) (local $y i32)
          (local.set $x (i32.const 3))
          (local.set $y (i32.const 5))
          local.get $x
          (local.set $x (i32.mul (local.get $x) (local.get $y)))
          local.get $x
          i32.sub)))",
     11,
     false,
     -12,
     {}},
    // Two locals swapped through the operand stack, a run of copies: 1-4 two sets; 5 get,
    // 6 get, 7 set, 8 set; 9 get, 10 get, 11 sub: 5 - 3
    {"locals_swapped",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $x i32) (local $y i32)
          (local.set $x (i32.const 3))
          (local.set $y (i32.const 5))
          local.get $x
          local.get $y
          local.set $x
          local.set $y
          (i32.sub (local.get $x) (local.get $y)))))",
     11,
     false,
     2,
     {}},
    // Fibonacci pairs carried round a loop: 1 const, 2 set; ten rounds of 14: get b; get a,
    // get b, add, set b; set a; get, const, add, set; get, const, lt_u, br_if; then 1 get
    {"carried_locals_shuffled_each_round",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $a i32) (local $b i32) (local $i i32)
            (local.set $b (i32.const 1))
            (loop $l
              local.get $b
              (local.set $b (i32.add (local.get $a) (local.get $b)))
              local.set $a
              (local.set $i (i32.add (local.get $i) (i32.const 1)))
              (br_if $l (i32.lt_u (local.get $i) (i32.const 10))))
            (local.get $a))))",
     143,
     false,
     55,
     {}},
    // An address kept in a local by local.tee: 1 const, 2 set; 3 get, 4 const, 5 add, 6 tee,
    // 7 load (5 at 12), 8 get (12), 9 add
    {"address_kept_by_tee",
     R"((module (memory (export "memory") 1) (data (i32.const 12) "\05")
          (func (export "f") (result i32) (local $p i32)
            (local.set $p (i32.const 8))
            (i32.add (i32.load (local.tee $p (i32.add (local.get $p) (i32.const 4)))) (local.get $p)))))",
     9,
     false,
     17,
     {}},
    // A pointer walking off the end: 1 const, 2 set; rounds of get, const, add, tee, load, eqz,
    // br_if at 65524, 65528, 65532; the fourth round's load at 65536 is the 28th instruction
    {"pointer_walks_off_the_end",
     R"((module (memory (export "memory") 1) (func (export "f") (local $p i32)
          (local.set $p (i32.const 65520))
          (loop $l
            (br_if $l (i32.eqz (i32.load (local.tee $p (i32.add (local.get $p) (i32.const 4))))))))))",
     28,
     true,
     0,
     {}},
    // The loaded value goes back into the local that holds the address: 1 const, 2 set; 3 get,
    // 4 const, 5 add, 6 tee, 7 load (12 at 4), 8 set; 9 get, 10 const, 11 add, 12 tee, 13 load
    // (7 at 16), 14 set; 15 get
    {"loaded_value_replaces_the_address",
     R"((module (memory (export "memory") 1) (data (i32.const 4) "\0c\00\00\00") (data (i32.const 16) "\07")
          (func (export "f") (result i32) (local $p i32)
            (local.set $p (i32.const 0))
            (local.set $p (i32.load (local.tee $p (i32.add (local.get $p) (i32.const 4)))))
            (local.set $p (i32.load (local.tee $p (i32.add (local.get $p) (i32.const 4)))))
            (local.get $p))))",
     15,
     false,
     7,
     {}},
    // Loop ends that step a counter and compare it, one instruction each; they cannot trap, so
    // every budget short of the end stops on the fuel, with exactly the rounds paid for stored.
    // Rounds of 10: get, const, store8 (3rd); get, const, add, tee, const, ne, br_if; then get
    {"counter_stepped_by_a_constant",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32)
          (loop $l
            (i32.store8 offset=16 (local.get $i) (i32.const 1))
            (br_if $l (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 3))))
          (local.get $i))))",
     31,
     false,
     3,
     {{3, 16, 1, 1}, {13, 17, 1, 1}, {23, 18, 1, 1}},
     "i32_add_imm_br_if_i32_ne_imm"},
    // Loops that test at their head and step their counter right before going back: the step
    // takes the branch. Rounds of 14: get, const, ge_u, br_if; get, const, add, const, store8
    // (9th); get, const, add, set; br; then the head's 4 and get. A budget that pays the step but
    // not the `br` stops with the counter stepped, as the plain step does.
    {"counter_stepped_before_going_back",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32)
          (block $done
            (loop $l
              (br_if $done (i32.ge_u (local.get $i) (i32.const 3)))
              (i32.store8 (i32.add (local.get $i) (i32.const 16)) (i32.const 1))
              (local.set $i (i32.add (local.get $i) (i32.const 1)))
              (br $l)))
          (local.get $i))))",
     47,
     false,
     3,
     {{9, 16, 1, 1}, {23, 17, 1, 1}, {37, 18, 1, 1}},
     "i32_add_imm_br_head_i32_ge_u_imm !i32_add_imm"},
    // The same in i64: rounds of 15 (the store takes a wrap, its 10th), then 4 and get, wrap.
    {"i64_counter_stepped_before_going_back",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i64)
          (block $done
            (loop $l
              (br_if $done (i64.ge_u (local.get $i) (i64.const 3)))
              (i32.store8 (i32.add (i32.wrap_i64 (local.get $i)) (i32.const 16)) (i32.const 1))
              (local.set $i (i64.add (local.get $i) (i64.const 1)))
              (br $l)))
          (i32.wrap_i64 (local.get $i)))))",
     51,
     false,
     3,
     {{10, 16, 1, 1}, {25, 17, 1, 1}, {40, 18, 1, 1}},
     "i64_add_imm_br_head_i64_ge_u_imm !i64_add_imm"},
    // The same with a head that computes before it compares, which the step's branch does not
    // take: rounds of 16 (get, const, and, const, eq, br_if; get, const, add, const, store8 the
    // 11th; get, const, add, set; br), three of them, then the head's 6 and get.
    {"counter_stepped_before_going_back_to_a_computing_head",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32)
          (block $done
            (loop $l
              (br_if $done (i32.eq (i32.and (local.get $i) (i32.const 7)) (i32.const 3)))
              (i32.store8 (i32.add (local.get $i) (i32.const 16)) (i32.const 1))
              (local.set $i (i32.add (local.get $i) (i32.const 1)))
              (br $l)))
          (local.get $i))))",
     55,
     false,
     3,
     {{11, 16, 1, 1}, {27, 17, 1, 1}, {43, 18, 1, 1}},
     "i32_add_imm_br !i32_add_imm"},
    // 1-4 two sets; rounds of 11 while i < n: get, get, store8 (3rd); get, get, add, set; get,
    // get, lt_u, br_if; i = 0, 2, 4 then 6; then get
    {"counter_stepped_by_a_local_below_a_local",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $i i32) (local $step i32) (local $n i32)
            (local.set $step (i32.const 2))
            (local.set $n (i32.const 5))
            (loop $l
              (i32.store8 offset=16 (local.get $i) (local.get $step))
              (local.set $i (i32.add (local.get $i) (local.get $step)))
              (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
            (local.get $i))))",
     38,
     false,
     6,
     {{7, 16, 2, 1}, {18, 18, 2, 1}, {29, 20, 2, 1}},
     "i32_add_br_if_i32_lt_u"},
    // The counter wraps at 32 bits on its way: i = -2, -1, 0, then 1 ends it. Rounds of 12,
    // the store of the constant joining the step: get, const, add, const, store8 (5th) at
    // i + 18; get, const, add, tee, const, ne, br_if
    {"counter_wraps_at_32_bits",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32)
          (local.set $i (i32.const -2))
          (loop $l
            (i32.store8 (i32.add (local.get $i) (i32.const 18)) (i32.const 1))
            (br_if $l (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 1))))
          (local.get $i))))",
     39,
     false,
     1,
     {{7, 16, 1, 1}, {19, 17, 1, 1}, {31, 18, 1, 1}},
     "i32_store8_const_i32_add_imm_br_if_i32_ne_imm"},
    // 1 const, 2 set; rounds of 15 while k != 0: get, get, wrap, store8 (4th) of k; get, const,
    // add, set; get, const, add, tee, const, ne, br_if; k = 3, 2, 1; then get
    {"wide_counter_counts_down",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $k i64) (local $p i32)
          (local.set $k (i64.const 3))
          (loop $l
            (i32.store8 offset=16 (local.get $p) (i32.wrap_i64 (local.get $k)))
            (local.set $p (i32.add (local.get $p) (i32.const 1)))
            (br_if $l (i64.ne (local.tee $k (i64.add (local.get $k) (i64.const -1))) (i64.const 0))))
          (local.get $p))))",
     48,
     false,
     3,
     {{6, 16, 3, 1}, {21, 17, 2, 1}, {36, 18, 1, 1}},
     "i64_add_imm_br_if_i64_ne_imm"},
    // 1-4 two sets; rounds of 16 while k < n (0, signed): get, get, wrap, store8 (4th) of k;
    // get, const, add, set; get, get, add, set; get, get, lt_s, br_if; k = -5, -3, -1 then 1
    {"wide_counter_below_a_local",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $k i64) (local $step i64) (local $n i64) (local $p i32)
            (local.set $k (i64.const -5))
            (local.set $step (i64.const 2))
            (loop $l
              (i32.store8 offset=16 (local.get $p) (i32.wrap_i64 (local.get $k)))
              (local.set $p (i32.add (local.get $p) (i32.const 1)))
              (local.set $k (i64.add (local.get $k) (local.get $step)))
              (br_if $l (i64.lt_s (local.get $k) (local.get $n))))
            (local.get $p))))",
     53,
     false,
     3,
     {{8, 16, 0xFB, 1}, {24, 17, 0xFD, 1}, {40, 18, 0xFF, 1}},
     "i64_add_br_if_i64_lt_s"},
    // 1 const, 2 set; rounds of 10 while the stepped counter is not 0: get, const, add, const,
    // store8 (5th) at i + 19; get, const, add, tee, br_if; i = -3, -2, -1; then get
    {"counter_climbs_to_zero",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32)
          (local.set $i (i32.const -3))
          (loop $l
            (i32.store8 (i32.add (local.get $i) (i32.const 19)) (i32.const 1))
            (br_if $l (local.tee $i (i32.add (local.get $i) (i32.const 1)))))
          (local.get $i))))",
     33,
     false,
     0,
     {{7, 16, 1, 1}, {17, 17, 1, 1}, {27, 18, 1, 1}},
     "i32_add_imm_br_if_nz"},
    // 1-4 two sets; rounds of 10: get, const, add, const, store8 (5th) at i + 20; get, get, add,
    // tee, br_if; i = -4, -2; then get
    {"counter_climbs_to_zero_by_a_local",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32) (local $step i32)
          (local.set $i (i32.const -4))
          (local.set $step (i32.const 2))
          (loop $l
            (i32.store8 (i32.add (local.get $i) (i32.const 20)) (i32.const 1))
            (br_if $l (local.tee $i (i32.add (local.get $i) (local.get $step)))))
          (local.get $i))))",
     25,
     false,
     0,
     {{9, 16, 1, 1}, {19, 18, 1, 1}},
     "i32_add_br_if_nz"},
    // A stepped counter leaving a block forward: 1 const, 2 set; rounds of get, const, add,
    // tee, const, eq, br_if (7), then get, const, store8 (10th, at i + 16), br (11 in all);
    // i = 1, 2 store, 3 leaves after 2 + 22 + 7; then get
    {"counter_leaves_the_block",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32)
          (local.set $i (i32.const 0))
          (block $b
            (loop $l
              (br_if $b (i32.eq (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 3)))
              (i32.store8 offset=16 (local.get $i) (i32.const 1))
              (br $l)))
          (local.get $i))))",
     32,
     false,
     3,
     {{12, 17, 1, 1}, {23, 18, 1, 1}},
     "i32_add_imm_br_if_i32_eq_imm"},
    // The same with a 64-bit bound that 32 bits cannot hold, and a start above 2^32: 1 const,
    // 2 set; rounds of 12 as above with a wrap before the store (11th); then get, wrap
    {"wide_bound_beyond_32_bits",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $k i64)
          (local.set $k (i64.const 0x100000000))
          (block $b
            (loop $l
              (br_if $b (i64.eq (local.tee $k (i64.add (local.get $k) (i64.const 1))) (i64.const 0x100000003)))
              (i32.store8 offset=16 (i32.wrap_i64 (local.get $k)) (i32.const 1))
              (br $l)))
          (i32.wrap_i64 (local.get $k)))))",
     35,
     false,
     3,
     {{13, 17, 1, 1}, {25, 18, 1, 1}}},
    // A block's result copied or set into place right before the next run, which is then
    // charged in the same dispatch: 1-4 two sets; 5 const, 6 get, 7 store8 (the block's copy);
    // 8 const, 9 const, 10 store8 (its constant); 11 const, 12 get, 13 get, 14 sub, 15 store8
    // (two values copied); 16 get
    {"block_results_fall_into_the_next_run",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $x i32) (local $y i32)
          (local.set $x (i32.const 7))
          (local.set $y (i32.const 9))
          (i32.store8 offset=16 (i32.const 0) (block (result i32) (local.get $x)))
          (i32.store8 offset=17 (i32.const 0) (block (result i32) (i32.const 5)))
          (i32.store8 offset=18 (i32.const 0) (i32.sub (block (result i32 i32) (local.get $y) (local.get $x))))
          (local.get $x))))",
     16,
     false,
     7,
     {{7, 16, 7, 1}, {10, 17, 5, 1}, {15, 18, 2, 1}},
     "copy_enter constant_enter copy2_enter"},
    // The run entered that way traps: 1 const, 2 set; 3 get, 4 const, 5 store16 at 65532;
    // 6 get, 7 const, 8 add, 9 const, 10 i32.store at 65533 reaches past the end
    {"run_entered_from_a_copy_traps",
     R"((module (memory (export "memory") 1) (func (export "f") (local $x i32)
          (local.set $x (i32.const 65532))
          (i32.store16 (block (result i32) (local.get $x)) (i32.const 0x0102))
          (i32.store (i32.add (block (result i32) (local.get $x)) (i32.const 1)) (i32.const 3)))))",
     10,
     true,
     0,
     {{5, 65532, 0x0102, 2}},
     "copy_enter"},
    // A shift, rotate or bitwise operation by a constant feeding the next operation as its second
    // operand, one instruction (counts past the width are masked as before): 1-4 two sets; each
    // statement is const, get, get, const, inner, outer, store (7th), the fourth with get,
    // const, add in place of its inner get (9); then get
    {"i32_mixing_steps",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $x i32) (local $y i32)
          (local.set $x (i32.const 0x12345678))
          (local.set $y (i32.const 0x0f0f0f0f))
          (i32.store offset=16 (i32.const 0) (i32.xor (local.get $x) (i32.rotl (local.get $x) (i32.const 8))))
          (i32.store offset=20 (i32.const 0) (i32.xor (local.get $x) (i32.rotr (local.get $x) (i32.const 40))))
          (i32.store offset=24 (i32.const 0) (i32.xor (local.get $x) (i32.shl (local.get $x) (i32.const 4))))
          (i32.store offset=28 (i32.const 0)
            (i32.xor (local.get $x) (i32.shr_u (i32.add (local.get $x) (i32.const 1)) (i32.const 3))))
          (i32.store offset=32 (i32.const 0) (i32.or (local.get $y) (i32.shl (local.get $x) (i32.const 36))))
          (i32.store offset=36 (i32.const 0) (i32.or (local.get $y) (i32.shr_u (local.get $x) (i32.const 28))))
          (i32.store offset=40 (i32.const 0) (i32.and (local.get $y) (i32.xor (local.get $x) (i32.const -1))))
          (i32.store offset=44 (i32.const 0) (i32.and (local.get $y) (i32.shr_u (local.get $x) (i32.const 4))))
          (local.get $x))))",
     63,
     false,
     0x12345678,
     {{11, 16, 0x26622e6a, 4},
      {18, 20, 0x6a26622e, 4},
      {25, 24, 0x317131f8, 4},
      {34, 28, 0x1072dcb7, 4},
      {41, 32, 0x2f4f6f8f, 4},
      {48, 36, 0x0f0f0f0f, 4},
      {55, 40, 0x0d0b0907, 4},
      {62, 44, 0x01030507, 4}},
     "i32_xor_i32_rotl_imm i32_xor_i32_rotr_imm i32_xor_i32_shl_imm i32_xor_i32_shr_u_imm i32_or_i32_shl_imm "
     "i32_or_i32_shr_u_imm i32_and_i32_xor_imm i32_and_i32_shr_u_imm"},
    // The i64 forms: 1-4 two sets; statements of 7 as above, each storing 8 bytes; then get, wrap
    {"i64_mixing_steps",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $x i64) (local $y i64)
          (local.set $x (i64.const 0x0123456789abcdef))
          (local.set $y (i64.const 0x00ff00ff00ff00ff))
          (i64.store offset=16 (i32.const 0) (i64.add (local.get $y) (i64.or (local.get $x) (i64.const 0x10))))
          (i64.store offset=24 (i32.const 0) (i64.xor (local.get $x) (i64.rotl (local.get $x) (i64.const 12))))
          (i64.store offset=32 (i32.const 0) (i64.xor (local.get $x) (i64.shl (local.get $x) (i64.const 72))))
          (i64.store offset=40 (i32.const 0) (i64.xor (local.get $x) (i64.shr_u (local.get $x) (i64.const 60))))
          (i64.store offset=48 (i32.const 0) (i64.or (local.get $y) (i64.shl (local.get $x) (i64.const 4))))
          (i64.store offset=56 (i32.const 0) (i64.or (local.get $y) (i64.shr_u (local.get $x) (i64.const 32))))
          (i32.wrap_i64 (local.get $y)))))",
     48,
     false,
     0x00ff00ff,
     {{11, 16, 0x8aaacefe, 4},
      {11, 20, 0x02224666, 4},
      {18, 24, 0x35753dfd, 4},
      {18, 28, 0x35753dfd, 4},
      {25, 32, 0x226622ef, 4},
      {25, 36, 0x226622ee, 4},
      {32, 40, 0x89abcdef, 4},
      {32, 44, 0x01234567, 4},
      {39, 48, 0x9affdeff, 4},
      {39, 52, 0x12ff56ff, 4},
      {46, 56, 0x01ff45ff, 4},
      {46, 60, 0x00ff00ff, 4}},
     "i64_add_i64_or_imm i64_xor_i64_rotl_imm i64_xor_i64_shl_imm i64_xor_i64_shr_u_imm i64_or_i64_shl_imm "
     "i64_or_i64_shr_u_imm"},
    // A loaded value taken straight into the operation that uses it, for each load form: 1-8
    // four sets; statements of const, get, then the load with its address (get, or get, const
    // or get, get and an add; or a const), the operation and the store; the last load, at
    // 65534, traps as the 59th instruction
    {"loaded_operands",
     R"((module (memory (export "memory") 1)
          (data (i32.const 0) "\01\00\00\00\02\00\00\00\00\00\00\00\00\00\f8\3f")
          (data (i32.const 16) "\00\00\00\00\00\00\04\40\05\00\00\00\01\00\00\00")
          (func (export "f") (local $p i32) (local $q i32) (local $a f64) (local $k i64)
            (local.set $p (i32.const 4))
            (local.set $q (i32.const -4))
            (local.set $a (f64.const 3))
            (local.set $k (i64.const 7))
            (i32.store offset=64 (i32.const 0) (i32.add (local.get $p) (i32.load (i32.add (local.get $p) (i32.const -4)))))
            (i32.store offset=68 (i32.const 0) (i32.add (local.get $p) (i32.load (local.get $p))))
            (i32.store offset=72 (i32.const 0) (i32.add (local.get $p) (i32.load (i32.add (local.get $p) (local.get $q)))))
            (f64.store offset=80 (i32.const 0) (f64.mul (local.get $a) (f64.load offset=8 (i32.const 0))))
            (f64.store offset=88 (i32.const 0) (f64.add (local.get $a) (f64.load (i32.add (local.get $p) (i32.const 12)))))
            (i64.store offset=96 (i32.const 0) (i64.add (local.get $k) (i64.load offset=24 (i32.const 0))))
            (i64.store offset=104 (i32.const 0) (i64.mul (local.get $k) (i64.load32_u offset=24 (i32.const 0))))
            (drop (i32.add (local.get $p) (i32.load offset=65530 (local.get $p)))))))",
     59,
     true,
     0,
     {{16, 64, 5, 4},
      {22, 68, 6, 4},
      {30, 72, 5, 4},
      {36, 80, 0, 4},
      {36, 84, 0x40120000, 4},
      {44, 88, 0, 4},
      {44, 92, 0x40160000, 4},
      {50, 96, 0xC, 4},
      {50, 100, 1, 4},
      {56, 104, 35, 4},
      {56, 108, 0, 4}},
     "i32_add_i32_load_add_imm i32_add_i32_load i32_add_i32_load_add f64_mul_f64_load f64_add_f64_load_add_imm "
     "i64_add_i64_load i64_mul_i64_load32_u"},
    // The load of the constant-offset form reaching past the end: 1-4 two sets; 5 const, 6 get,
    // 7 get, 8 const, 9 add, 10 load at 65528, 11 add, 12 store of 2.0 + 0.0; 13-17 the same,
    // 18 the load at 65532 traps
    {"loaded_operand_past_the_end",
     R"((module (memory (export "memory") 1) (func (export "f") (local $p i32) (local $a f64)
          (local.set $p (i32.const 65520))
          (local.set $a (f64.const 2))
          (f64.store offset=16 (i32.const 0) (f64.add (local.get $a) (f64.load (i32.add (local.get $p) (i32.const 8)))))
          (f64.store offset=16 (i32.const 0) (f64.add (local.get $a) (f64.load (i32.add (local.get $p) (i32.const 12))))))))",
     18,
     true,
     0,
     {{12, 16, 0, 4}, {12, 20, 0x40000000, 4}},
     "f64_add_f64_load_add_imm"},
    // A comparison widened to i64 is already 0 or 1 in its slot: the widening costs its unit
    // and runs no instruction (the zero test of a loaded byte and the sum it feeds even join the
    // load). Rounds of 19 counting the zero bytes: get, get, load8_u, eqz,
    // extend, add, set; get, const, shl, get, store (12th) of the count at 16 + 8i; get, const,
    // add, tee, const, ne, br_if; then const, get, const, lt_u, extend, store (63rd); get, wrap
    {"comparison_widened_in_place",
     R"((module (memory (export "memory") 1) (data (i32.const 0) "\00\05\00")
          (func (export "f") (result i32) (local $i i32) (local $n i64)
            (loop $l
              (local.set $n (i64.add (local.get $n) (i64.extend_i32_u (i32.eqz (i32.load8_u (local.get $i))))))
              (i64.store offset=16 (i32.shl (local.get $i) (i32.const 3)) (local.get $n))
              (br_if $l (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 3))))
            (i64.store offset=48 (i32.const 0) (i64.extend_i32_u (i64.lt_u (local.get $n) (i64.const 5))))
            (i32.wrap_i64 (local.get $n)))))",
     65,
     false,
     2,
     {{12, 16, 1, 4}, {31, 24, 1, 4}, {50, 32, 2, 4}, {63, 48, 1, 4}},
     "!i64_extend_i32_u i64_add_i32_load8_u_eqz i64_lt_u_imm"},
    // A stored value computed right before the store, one instruction with it: 1-8 four sets;
    // statements of get, get, get, the operation and the store (5th); 39, 40 a set; 41-44 and
    // 45 the store at 65535, past the end
    {"computed_values_stored",
     R"((module (memory (export "memory") 1)
          (func (export "f") (local $p i32) (local $x i32) (local $k i64) (local $a f64)
            (local.set $p (i32.const 16))
            (local.set $x (i32.const 0x1ff))
            (local.set $k (i64.const 0x100000001))
            (local.set $a (f64.const 1.5))
            (i32.store8 (local.get $p) (i32.add (local.get $x) (local.get $x)))
            (i32.store8 offset=1 (local.get $p) (i32.xor (local.get $x) (local.get $p)))
            (i32.store offset=4 (local.get $p) (i32.add (local.get $x) (local.get $p)))
            (i32.store offset=8 (local.get $p) (i32.xor (local.get $p) (local.get $x)))
            (i64.store offset=16 (local.get $p) (i64.add (local.get $k) (local.get $k)))
            (f64.store offset=24 (local.get $p) (f64.add (local.get $a) (local.get $a)))
            (local.set $p (i32.const 65535))
            (i32.store (local.get $p) (i32.add (local.get $x) (local.get $x))))))",
     45,
     true,
     0,
     {{13, 16, 0xfe, 1},
      {18, 17, 0xef, 1},
      {23, 20, 0x20f, 4},
      {28, 24, 0x1ef, 4},
      {33, 32, 2, 4},
      {33, 36, 2, 4},
      {38, 40, 0, 4},
      {38, 44, 0x40080000, 4}},
     "i32_store8_i32_add i32_store8_i32_xor i32_store_i32_add i32_store_i32_xor i64_store_i64_add f64_store_f64_add"},
    // A load tested by the compare-and-branch right after it, one instruction with it, its
    // address stepped and kept by a `local.tee` as a scan does: 1-4 two sets; rounds of 9 (get,
    // const, add, tee, load (5th), tee, get, lt_u, br_if) over 1, 2, 5; then const, get, store
    // (34th) of 5 at 32; get of the address, 8
    {"load_tested_by_the_branch",
     R"((module (memory (export "memory") 1) (data (i32.const 0) "\01\00\00\00\02\00\00\00\05\00\00\00")
          (func (export "f") (result i32) (local $p i32) (local $v i32) (local $k i32)
            (local.set $k (i32.const 3))
            (local.set $p (i32.const -4))
            (loop $l
              (br_if $l (i32.lt_u (local.tee $v (i32.load (local.tee $p (i32.add (local.get $p) (i32.const 4)))))
                                  (local.get $k))))
            (i32.store (i32.const 32) (local.get $v))
            (local.get $p))))",
     35,
     false,
     8,
     {{34, 32, 5, 4}},
     "i32_load_br_if_i32_lt_u"},
    // The same with a plain load at an offset and a constant compared, running off the end:
    // 1, 2 a set; rounds of 14: get, const, add, set; get, const, and, const, store (9th) of 1 at
    // p & 63; get, load (11th) at p + 4, const, ne, br_if; the 4th round's load, at 65536, traps
    {"load_tested_by_the_branch_past_the_end",
     R"((module (memory (export "memory") 1) (data (i32.const 65524) "\01\00\00\00\02\00\00\00\03\00\00\00")
          (func (export "f") (local $p i32)
            (local.set $p (i32.const 65516))
            (loop $l
              (local.set $p (i32.add (local.get $p) (i32.const 4)))
              (i32.store (i32.and (local.get $p) (i32.const 63)) (i32.const 1))
              (br_if $l (i32.ne (i32.load offset=4 (local.get $p)) (i32.const 0)))))))",
     55,
     true,
     0,
     {{11, 48, 1, 4}, {25, 52, 1, 4}, {39, 56, 1, 4}, {53, 60, 1, 4}},
     "i32_load_br_if_i32_ne_imm"},
    // A load, the step of its address by a `local.tee` into another local then a `local.set`,
    // and the branch testing the loaded value, as a walk downwards: 1, 2 a set; rounds of 12
    // (get, load (2nd), set; get, const, add, tee, set; get, const, gt_u, br_if) over 5, 3, 1;
    // then const, get, store (41st) of the last step, -4, at 32; get of the value, 1
    {"load_then_step_tested_by_the_branch",
     R"((module (memory (export "memory") 1) (data (i32.const 0) "\01\00\00\00\03\00\00\00\05\00\00\00")
          (func (export "f") (result i32) (local $p i32) (local $v i32) (local $q i32)
            (local.set $p (i32.const 8))
            (loop $l
              (local.set $v (i32.load (local.get $p)))
              (local.set $p (local.tee $q (i32.add (local.get $p) (i32.const -4))))
              (br_if $l (i32.gt_u (local.get $v) (i32.const 1))))
            (i32.store (i32.const 32) (local.get $q))
            (local.get $v))))",
     42,
     false,
     1,
     {{41, 32, 0xfffffffc, 4}},
     "i32_load_step_br_if_i32_gt_u_imm"},
    // The step written back to the address's own local, a local compared, running off the end:
    // 1-4 two sets; rounds of 16: get, const, and, get, store (5th) of 1 at p & 63; get, load
    // (7th), set; get, const, add, set; get, get, gt_u, br_if; the 3rd round's load, at 65536,
    // traps
    {"load_then_step_past_the_end",
     R"((module (memory (export "memory") 1) (data (i32.const 65528) "\09\00\00\00\05\00\00\00")
          (func (export "f") (local $p i32) (local $v i32) (local $k i32)
            (local.set $k (i32.const 1))
            (local.set $p (i32.const 65528))
            (loop $l
              (i32.store (i32.and (local.get $p) (i32.const 63)) (local.get $k))
              (local.set $v (i32.load (local.get $p)))
              (local.set $p (i32.add (local.get $p) (i32.const 4)))
              (br_if $l (i32.gt_u (local.get $v) (local.get $k)))))))",
     43,
     true,
     0,
     {{9, 56, 1, 4}, {25, 60, 1, 4}, {41, 0, 1, 4}},
     "i32_load_step_br_if_i32_gt_u"},
    // A scan counting its steps beside the pointer, the count one instruction with the load and
    // the branch, which loops on itself: 1-4 two sets; rounds of 13 (get, const, add, set of
    // the count; get, const, add, tee, load (9th), tee, get, lt_u, br_if) over 1, 2, 2, 9; then
    // const, get, store (59th) of 9 at 32; get, get, add: the count 4 plus the address 12
    {"scan_counting_its_steps",
     R"((module (memory (export "memory") 1)
          (data (i32.const 0) "\01\00\00\00\02\00\00\00\02\00\00\00\09\00\00\00")
          (func (export "f") (result i32) (local $p i32) (local $i i32) (local $v i32) (local $k i32)
            (local.set $k (i32.const 3))
            (local.set $p (i32.const -4))
            (loop $l
              (local.set $i (i32.add (local.get $i) (i32.const 1)))
              (br_if $l (i32.lt_u (local.tee $v (i32.load (local.tee $p (i32.add (local.get $p) (i32.const 4)))))
                                  (local.get $k))))
            (i32.store (i32.const 32) (local.get $v))
            (i32.add (local.get $i) (local.get $p)))))",
     62,
     false,
     16,
     {{59, 32, 9, 4}},
     "i32_load_br_if_i32_lt_u !i32_add_imm"},
    // The same running off the end: 1-4 two sets; rounds of 12 (get, const, add, set; get,
    // const, add, tee, load (9th), get, lt_u, br_if); the 3rd round's load, at 65536, traps
    {"scan_counting_its_steps_past_the_end",
     R"((module (memory (export "memory") 1) (data (i32.const 65528) "\01\00\00\00\02\00\00\00")
          (func (export "f") (local $p i32) (local $i i32) (local $k i32)
            (local.set $k (i32.const 3))
            (local.set $p (i32.const 65524))
            (loop $l
              (local.set $i (i32.add (local.get $i) (i32.const 1)))
              (br_if $l (i32.lt_u (i32.load (local.tee $p (i32.add (local.get $p) (i32.const 4)))) (local.get $k)))))))",
     37,
     true,
     0,
     {},
     "i32_load_br_if_i32_lt_u !i32_add_imm"},
    // A walk downwards counting its steps: 1-4 two sets; rounds of 16 (get, const, add, set of
    // the count; get, load (6th), set; get, const, add, tee, set; get, const, gt_u, br_if) over
    // 7, 5, 3, 1; then const, get, store (71st) of the last step, -4, at 32; get, get, add: the
    // count 6 plus the value 1
    {"walk_counting_its_steps",
     R"((module (memory (export "memory") 1)
          (data (i32.const 0) "\01\00\00\00\03\00\00\00\05\00\00\00\07\00\00\00")
          (func (export "f") (result i32) (local $p i32) (local $v i32) (local $q i32) (local $j i32)
            (local.set $p (i32.const 12))
            (local.set $j (i32.const 10))
            (loop $l
              (local.set $j (i32.add (local.get $j) (i32.const -1)))
              (local.set $v (i32.load (local.get $p)))
              (local.set $p (local.tee $q (i32.add (local.get $p) (i32.const -4))))
              (br_if $l (i32.gt_u (local.get $v) (i32.const 2))))
            (i32.store (i32.const 32) (local.get $q))
            (i32.add (local.get $j) (local.get $v)))))",
     74,
     false,
     7,
     {{71, 32, 0xfffffffc, 4}},
     "i32_load_step_br_if_i32_gt_u_imm !i32_add_imm"},
    // A walk upwards counting its steps, off the end: 1-4 two sets; rounds of 15 (get, const,
    // add, set; get, load (6th), set; get, const, add, set; get, get, gt_u, br_if); the 3rd
    // round's load, at 65536, traps
    {"walk_counting_its_steps_past_the_end",
     R"((module (memory (export "memory") 1) (data (i32.const 65528) "\09\00\00\00\05\00\00\00")
          (func (export "f") (local $p i32) (local $v i32) (local $n i32) (local $k i32)
            (local.set $k (i32.const 1))
            (local.set $p (i32.const 65528))
            (loop $l
              (local.set $n (i32.add (local.get $n) (i32.const 1)))
              (local.set $v (i32.load (local.get $p)))
              (local.set $p (i32.add (local.get $p) (i32.const 4)))
              (br_if $l (i32.gt_u (local.get $v) (local.get $k)))))))",
     40,
     true,
     0,
     {},
     "i32_load_step_br_if_i32_gt_u !i32_add_imm"},
    // A constant stored, then the counter stepped and tested, one instruction: 1-4 two sets;
    // rounds of 12 (get, const, add, const, store8 (5th) of 1 at j + 16; get, get, add, tee,
    // const, lt_u, br_if) for j = 1, 4, 7; get of j, 10
    {"constant_stored_then_counter_stepped",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $j i32) (local $s i32)
            (local.set $s (i32.const 3))
            (local.set $j (i32.const 1))
            (loop $l
              (i32.store8 (i32.add (local.get $j) (i32.const 16)) (i32.const 1))
              (br_if $l (i32.lt_u (local.tee $j (i32.add (local.get $j) (local.get $s))) (i32.const 10))))
            (local.get $j))))",
     41,
     false,
     10,
     {{9, 17, 1, 1}, {21, 20, 1, 1}, {33, 23, 1, 1}},
     "i32_store8_const_i32_add_br_if_i32_lt_u_imm"},
    // The same with a constant step and a local bound: 1, 2 a set; rounds of 12 (get, const,
    // add, const, store (5th) of 7 at i + 36; get, const, add, tee, get, lt_s, br_if) for
    // i = 0, 4, 8; get of i, 12
    {"constant_stored_then_counter_stepped_to_a_local",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $i i32) (local $n i32)
            (local.set $n (i32.const 12))
            (loop $l
              (i32.store offset=32 (i32.add (local.get $i) (i32.const 4)) (i32.const 7))
              (br_if $l (i32.lt_s (local.tee $i (i32.add (local.get $i) (i32.const 4))) (local.get $n))))
            (local.get $i))))",
     39,
     false,
     12,
     {{7, 36, 7, 4}, {19, 40, 7, 4}, {31, 44, 7, 4}},
     "i32_store_const_i32_add_imm_br_if_i32_lt_s"},
    // The counter doubled, its step read from the counter itself: 1, 2 a set; rounds of 12 (get,
    // const, add, const, store8 (5th) of 9 at j + 16; get, get, add, tee, const, lt_u, br_if) for
    // j = 1, 2, 4, 8; get of j, 16
    {"constant_stored_then_counter_doubled",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $j i32)
            (local.set $j (i32.const 1))
            (loop $l
              (i32.store8 (i32.add (local.get $j) (i32.const 16)) (i32.const 9))
              (br_if $l (i32.lt_u (local.tee $j (i32.add (local.get $j) (local.get $j))) (i32.const 10))))
            (local.get $j))))",
     51,
     false,
     16,
     {{7, 17, 9, 1}, {19, 18, 9, 1}, {31, 20, 9, 1}, {43, 24, 9, 1}},
     "i32_store8_const_i32_add_br_if_i32_lt_u_imm"},
    // An i64 constant stored past the end: 1, 2 a set; rounds of 12 (get, const, add, const,
    // store (5th) of -2 at p + 16; get, const, add, tee, const, ne, br_if); the 2nd round's
    // store, at 65536, traps
    {"constant_stored_past_the_end_then_counter_stepped",
     R"((module (memory (export "memory") 1)
          (func (export "f") (local $p i32)
            (local.set $p (i32.const 65512))
            (loop $l
              (i64.store offset=8 (i32.add (local.get $p) (i32.const 8)) (i64.const -2))
              (br_if $l (i32.ne (local.tee $p (i32.add (local.get $p) (i32.const 8))) (i32.const 0)))))))",
     19,
     true,
     0,
     {{7, 65528, 0xfffffffe, 4}, {7, 65532, 0xffffffff, 4}},
     "i64_store_const_i32_add_imm_br_if_i32_ne_imm"},
    // Zero bytes counted up to past the end, each test one instruction with its load: 1, 2 a
    // set; rounds of 21: get, get, const, add, load8_u (5th) at p + 1, eqz, extend, add, set;
    // get, const, and, const, shl, get, store (16th) of the count at (p & 3) * 8; get, const,
    // add, tee, br_if; the 5th round's load, at 65536, traps
    {"zero_bytes_counted_past_the_end",
     R"((module (memory (export "memory") 1) (data (i32.const 65532) "\00\07\00")
          (func (export "f") (local $p i32) (local $n i64)
            (local.set $p (i32.const 65531))
            (loop $l
              (local.set $n (i64.add (local.get $n)
                                     (i64.extend_i32_u (i32.eqz (i32.load8_u (i32.add (local.get $p) (i32.const 1)))))))
              (i64.store (i32.shl (i32.and (local.get $p) (i32.const 3)) (i32.const 3)) (local.get $n))
              (br_if $l (local.tee $p (i32.add (local.get $p) (i32.const 1))))))))",
     91,
     true,
     0,
     {{18, 24, 1, 4}, {39, 0, 1, 4}, {60, 8, 2, 4}, {81, 16, 3, 4}},
     "i64_add_i32_load8_u_eqz_add_imm !i32_eqz"},
    // Two operations by a constant feeding one binary operation, one instruction (the i64
    // multiplier -3 sign-extended, counts past the width masked): 1-8 four sets; each statement
    // is const, get, const, first, get, const, second, outer, store (9th); then get, wrap
    {"paired_constant_operations",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $x i64) (local $y i64) (local $a i32) (local $b i32)
            (local.set $x (i64.const 0x0123456789abcdef))
            (local.set $y (i64.const 0x00ff00ff00ff00ff))
            (local.set $a (i32.const 0x12345678))
            (local.set $b (i32.const 0x9abcdef0))
            (i64.store offset=16 (i32.const 0) (i64.add (i64.mul (local.get $x) (i64.const -3)) (i64.or (local.get $y) (i64.const 0x10))))
            (i32.store offset=24 (i32.const 0) (i32.xor (i32.rotl (local.get $a) (i32.const 35)) (i32.rotl (local.get $b) (i32.const 19))))
            (i32.store offset=28 (i32.const 0) (i32.or (i32.shl (local.get $a) (i32.const 37)) (i32.shr_u (local.get $b) (i32.const 27))))
            (i32.wrap_i64 (local.get $y)))))",
     37,
     false,
     0x00ff00ff,
     {{17, 16, 0x63fb9732, 4},
      {17, 20, 0xfd9530c8, 4},
      {26, 24, 0x66266626, 4},
      {35, 28, 0x468acf13, 4}},
     "i64_add_i64_mul_i64_or_imm i32_xor_i32_rotl_i32_rotl_imm i32_or_i32_shl_i32_shr_u_imm"},
    // ... but not when the first result is also kept in a local, nor when an i64 constant does not
    // survive 32 bits: 1-8 four sets; 9 const, 10 get, 11 const, 12 shl, 13 tee, 14 get, 15 const,
    // 16 shr_u, 17 or, 18 store; two statements of 9 as above; then get
    {"paired_constant_operations_kept_apart",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $x i64) (local $y i64) (local $a i32) (local $b i32) (local $c i32)
            (local.set $x (i64.const 0x0123456789abcdef))
            (local.set $y (i64.const 0x00ff00ff00ff00ff))
            (local.set $a (i32.const 0x12345678))
            (local.set $b (i32.const 0x9abcdef0))
            (i32.store offset=16 (i32.const 0)
              (i32.or (local.tee $c (i32.shl (local.get $a) (i32.const 5))) (i32.shr_u (local.get $b) (i32.const 27))))
            (i64.store offset=24 (i32.const 0)
              (i64.add (i64.mul (local.get $x) (i64.const 0x100000001)) (i64.or (local.get $y) (i64.const 0x10))))
            (i64.store offset=32 (i32.const 0)
              (i64.add (i64.mul (local.get $x) (i64.const 7)) (i64.or (local.get $y) (i64.const 0x1000000000))))
            (local.get $c))))",
     37,
     false,
     0x468acf00,
     {{18, 16, 0x468acf13, 4},
      {27, 24, 0x8aaaceee, 4},
      {27, 28, 0x8bce1455, 4},
      {36, 32, 0xc4b1a288, 4},
      {36, 36, 0x08f5e6d3, 4}},
     "!i64_add_i64_mul_i64_or_imm !i32_or_i32_shl_i32_shr_u_imm i64_add_i64_or_imm i32_or_i32_shr_u_imm"},
    // A sum whose second operand is a sum just computed, one instruction that adds in the same
    // order (2 + (2^53 + 1) rounds to 2^53 + 2, (2 + 2^53) + 1 to 2^53 + 4): 1-6 three sets;
    // 7 const, 8-10 get, 11 add, 12 add, 13 store; 14-20 the same with the sum first; 21 const,
    // 22-25 get, 26-28 add, 29 store of 2^53; 30 const
    {"nested_sums",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $p f64) (local $q f64) (local $r f64)
            (local.set $p (f64.const 2))
            (local.set $q (f64.const 9007199254740992))
            (local.set $r (f64.const 1))
            (f64.store offset=16 (i32.const 0) (f64.add (local.get $p) (f64.add (local.get $q) (local.get $r))))
            (f64.store offset=24 (i32.const 0) (f64.add (f64.add (local.get $p) (local.get $q)) (local.get $r)))
            (f64.store offset=32 (i32.const 0)
              (f64.add (local.get $r) (f64.add (local.get $r) (f64.add (local.get $q) (local.get $r)))))
            (i32.const 0))))",
     30,
     false,
     0,
     {{13, 16, 1, 4},
      {13, 20, 0x43400000, 4},
      {20, 24, 2, 4},
      {20, 28, 0x43400000, 4},
      {29, 36, 0x43400000, 4}},
     "f64_add_f64_add"},
    // An integer operation that commutes takes in the pure instruction just before it whichever
    // operand that wrote: products by a constant (the i64 one kept whole), an operand fold with
    // the folded value first, sums of a sum. 1-8 four sets; statements of const, get, const or
    // get, the inner operation, get, the outer one, store (7th); then get, wrap
    {"commuted_chain_folds",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $x i64) (local $y i64) (local $a i32) (local $b i32)
            (local.set $x (i64.const 0x0123456789abcdef))
            (local.set $y (i64.const 0x00ff00ff00ff00ff))
            (local.set $a (i32.const 0x12345678))
            (local.set $b (i32.const 0x9abcdef0))
            (i64.store offset=16 (i32.const 0) (i64.add (i64.mul (local.get $x) (i64.const 0x100000001)) (local.get $y)))
            (i32.store offset=24 (i32.const 0) (i32.add (local.get $a) (i32.mul (local.get $b) (i32.const -7))))
            (i32.store offset=28 (i32.const 0) (i32.xor (i32.rotl (local.get $a) (i32.const 8)) (local.get $b)))
            (i64.store offset=32 (i32.const 0) (i64.add (i64.add (local.get $x) (local.get $y)) (local.get $x)))
            (i32.store offset=40 (i32.const 0) (i32.add (local.get $b) (i32.add (local.get $a) (local.get $b))))
            (i32.wrap_i64 (local.get $y)))))",
     45,
     false,
     0x00ff00ff,
     {{15, 16, 0x8aaaceee, 4},
      {15, 20, 0x8bce1455, 4},
      {22, 24, 0xd70a3de8, 4},
      {29, 28, 0xaeeaa6e2, 4},
      {36, 32, 0x14569cdd, 4},
      {36, 36, 0x03458bce, 4},
      {43, 40, 0x47ae1458, 4}},
     "i64_add_i64_mul_imm i32_add_i32_mul_imm i32_xor_i32_rotl_imm i64_add_i64_add i32_add_i32_add !i64_mul_imm"},
    // A sum with a shifted operand, one instruction whichever side the shift is on (a count past
    // the width masked, a sum that wraps), and as the address of a load: 1-4 two sets; three
    // statements of const, get, get or const, const or shl, shl or get, add, store (7th); 26-29
    // two sets; 30-37 const, get, get, const, shl, add, load (at 65532), store; 38-43 get, const,
    // shl, get, add, load at 65533 that runs past the end
    {"shifted_addends",
     R"((module (memory (export "memory") 1) (data (i32.const 65532) "\11\22\33\44")
          (func (export "f") (result i32) (local $a i32) (local $b i32) (local $p i32) (local $i i32)
            (local.set $a (i32.const 0x12345678))
            (local.set $b (i32.const 0x9abcdef0))
            (i32.store offset=16 (i32.const 0) (i32.add (local.get $a) (i32.shl (local.get $b) (i32.const 33))))
            (i32.store offset=20 (i32.const 0) (i32.add (i32.shl (local.get $a) (i32.const 1)) (local.get $a)))
            (i32.store offset=24 (i32.const 0) (i32.add (i32.shl (local.get $b) (i32.const 4)) (local.get $b)))
            (local.set $p (i32.const 65520))
            (local.set $i (i32.const 3))
            (i32.store offset=28 (i32.const 0) (i32.load (i32.add (local.get $p) (i32.shl (local.get $i) (i32.const 2)))))
            (drop (i32.load offset=1 (i32.add (i32.shl (local.get $i) (i32.const 2)) (local.get $p))))
            (i32.const 0))))",
     43,
     true,
     0,
     {{11, 16, 0x47ae1458, 4},
      {18, 20, 0x369d0368, 4},
      {25, 24, 0x468acdf0, 4},
      {37, 28, 0x44332211, 4}},
     "i32_add_i32_shl_imm !i32_shl_imm"},
    // Paired folds of one kind chained through their first operand, one instruction for the run:
    // four steps of x = x * 31 + (i | k) set into $x, two whose middle result `local.tee` keeps
    // (they stay apart), three rotation mixes. 1-8 four sets; 9 get, 10 const, 11 mul, 12 get,
    // 13 const, 14 or, 15 add, 16-33 three steps of const, mul, get, const, or, add, 34 set;
    // 35-37 store of $x; 38-44 a step, 45 tee, 46-51 a step, 52 set; 53-55, 56-58 stores of $x
    // and $t; 59 const, 60 get, 61 const, 62 rotl, 63 get, 64 const, 65 rotl, 66 xor, 67-78 two
    // steps of const, rotl, get, const, rotl, xor, 79 store; 80 const
    {"paired_fold_runs",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $x i64) (local $i i64) (local $t i64) (local $a i32) (local $b i32)
            (local.set $x (i64.const 0x0123456789abcdef))
            (local.set $i (i64.const 0x40))
            (local.set $a (i32.const 0x12345678))
            (local.set $b (i32.const 0x9abcdef0))
            (local.set $x
              (i64.add (i64.mul (i64.add (i64.mul (i64.add (i64.mul (i64.add (i64.mul (local.get $x) (i64.const 31))
                                                                               (i64.or (local.get $i) (i64.const 1)))
                                                                      (i64.const 31))
                                                             (i64.or (local.get $i) (i64.const 2)))
                                                    (i64.const 31))
                                           (i64.or (local.get $i) (i64.const 3)))
                                  (i64.const 31))
                       (i64.or (local.get $i) (i64.const 4))))
            (i64.store offset=16 (i32.const 0) (local.get $x))
            (local.set $x
              (i64.add (i64.mul (local.tee $t (i64.add (i64.mul (local.get $x) (i64.const 31)) (i64.or (local.get $i) (i64.const 5))))
                                (i64.const 31))
                       (i64.or (local.get $i) (i64.const 6))))
            (i64.store offset=24 (i32.const 0) (local.get $x))
            (i64.store offset=32 (i32.const 0) (local.get $t))
            (i32.store offset=40 (i32.const 0)
              (i32.xor (i32.rotl (i32.xor (i32.rotl (i32.xor (i32.rotl (local.get $a) (i32.const 3)) (i32.rotl (local.get $b) (i32.const 7)))
                                                    (i32.const 11))
                                          (i32.rotl (local.get $b) (i32.const 13)))
                                 (i32.const 17))
                       (i32.rotl (local.get $a) (i32.const 19))))
            (i32.const 0))))",
     80,
     false,
     0,
     {{37, 16, 0x1243cab1, 4},
      {37, 20, 0x89abcdf0, 4},
      {55, 24, 0x907beb12, 4},
      {55, 28, 0xcdf01234, 4},
      {58, 32, 0x36358bb4, 4},
      {58, 36, 0xabcdf012, 4},
      {79, 40, 0x49937aa6, 4}},
     "i64_add_i64_mul_i64_or_imm_run i32_xor_i32_rotl_i32_rotl_imm_run i64_add_i64_mul_i64_or_imm"},
    // ... and a step whose result a local keeps ends the run, so the local's value that waits on
    // the stack is copied out after that step wrote it, not before the run: 1-4 two sets; 5 const,
    // 6-12 a step (5 * 31 + 0x41), 13 tee, 14 get, 15-20 a step, 21 set, 22 store of the kept
    // value; 23-25 store of $t; 26 const
    {"paired_fold_run_ends_at_a_kept_step",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $x i64) (local $i i64) (local $t i64)
            (local.set $x (i64.const 5))
            (local.set $i (i64.const 0x40))
            i32.const 0
            (i64.add (i64.mul (local.get $x) (i64.const 31)) (i64.or (local.get $i) (i64.const 1)))
            local.tee $t
            (i64.add (i64.mul (local.get $t) (i64.const 31)) (i64.or (local.get $i) (i64.const 2)))
            local.set $t
            i64.store offset=16
            (i64.store offset=24 (i32.const 0) (local.get $t))
            (i32.const 0))))",
     26,
     false,
     0,
     {{22, 16, 0xdc, 4}, {25, 24, 0x1ae6, 4}},
     "!i64_add_i64_mul_i64_or_imm_run i64_add_i64_mul_i64_or_imm"},
    // An operation by a constant of the result of another, set into a local, one instruction: a
    // random step that wraps, kept by `local.tee` and shifted for the store as a fill loop does,
    // and an element address whose shift count is masked and whose sum wraps. 1-4 two sets; 5
    // const, 6 get, 7 const, 8 mul, 9 const, 10 add, 11 tee, 12 const, 13 shr_u, 14 store; 15
    // get, 16 const, 17 shl, 18 const, 19 add, 20 set (3 << 30 plus 0x40000014 is 20); 21 get,
    // 22 get, 23 store at 24; 24 get
    {"constant_chains_set_into_locals",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $s i32) (local $i i32) (local $p i32)
          (local.set $s (i32.const 12345))
          (local.set $i (i32.const 3))
          (i32.store offset=16 (i32.const 0)
            (i32.shr_u (local.tee $s (i32.add (i32.mul (local.get $s) (i32.const 1103515245)) (i32.const 12345)))
                       (i32.const 1)))
          (local.set $p (i32.add (i32.shl (local.get $i) (i32.const 62)) (i32.const 0x40000014)))
          (i32.store offset=4 (local.get $p) (local.get $p))
          (local.get $s))))",
     24,
     false,
     static_cast<int32_t>(0xd3dc167e),
     {{14, 16, 0x69ee0b3f, 4}, {23, 24, 20, 4}},
     "i32_mul_imm_i32_add_imm i32_shl_imm_i32_add_imm"},
    // ... but not when a local keeps the first result, nor when the sum is an address the access
    // takes in: 1-2 set; 3 get, 4 const, 5 shl, 6 tee, 7 const, 8 add, 9 set (5 * 4 + 8 = 28); 10
    // get, 11 get, 12 store of $t at 28; 13 get, 14 const, 15 shl, 16 const, 17 add, 18 load at
    // 28 + 4; 19 const, 20 add, 21 set; 22 get, 23 const, 24 shl, 25 const, 26 add, 27 load past
    // the end
    {"constant_chains_kept_apart",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32) (local $t i32) (local $p i32)
          (local.set $i (i32.const 5))
          (local.set $p (i32.add (local.tee $t (i32.shl (local.get $i) (i32.const 2))) (i32.const 8)))
          (i32.store (local.get $p) (local.get $t))
          (local.set $p (i32.add (i32.load offset=4 (i32.add (i32.shl (local.get $i) (i32.const 2)) (i32.const 8)))
                                 (i32.const 1)))
          (i32.load (i32.add (i32.shl (local.get $i) (i32.const 14)) (i32.const 0xfffd))))))",
     27,
     true,
     0,
     {{12, 28, 20, 4}},
     "!i32_shl_imm_i32_add_imm i32_load_add_imm"},
    // Loop ends whose compare takes the stepped counter as its second operand, one instruction
    // with the swapped compare: while 3 > ++i, rounds of 10: get, const, store8 (3rd) at 16 + i;
    // get, get, const, add, tee, gt_s, br_if. 1-2 set; 3-32 three rounds. While 10 > (m += 4),
    // unsigned and wide, rounds of 14: get, const, store8 (3rd) at 20 + j; get, const, add, set;
    // get, get, get, add, tee, gt_u, br_if. 33-36 two sets; 37-78 three rounds. While the old
    // value of i is below the new one, unsigned, from -3 up: rounds of get, get, const, add, tee,
    // lt_u, br_if; 79-80 set; 81-101 three rounds that end at the wrap to 0; 102 get
    {"counter_stepped_then_compared_second",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $i i32) (local $n i32) (local $j i32) (local $k i64) (local $m i64)
            (local $step i64)
            (local.set $n (i32.const 3))
            (loop $a
              (i32.store8 offset=16 (local.get $i) (i32.const 1))
              (br_if $a (i32.gt_s (local.get $n) (local.tee $i (i32.add (local.get $i) (i32.const 1))))))
            (local.set $k (i64.const 10))
            (local.set $step (i64.const 4))
            (loop $b
              (i32.store8 offset=20 (local.get $j) (i32.const 1))
              (local.set $j (i32.add (local.get $j) (i32.const 1)))
              (br_if $b (i64.gt_u (local.get $k) (local.tee $m (i64.add (local.get $m) (local.get $step))))))
            (local.set $i (i32.const -3))
            (loop $c
              (br_if $c (i32.lt_u (local.get $i) (local.tee $i (i32.add (local.get $i) (i32.const 1))))))
            (local.get $i))))",
     102,
     false,
     0,
     {{5, 16, 1, 1},
      {15, 17, 1, 1},
      {25, 18, 1, 1},
      {39, 20, 1, 1},
      {53, 21, 1, 1},
      {67, 22, 1, 1}},
     "i32_add_imm_br_if_i32_lt_s i64_add_br_if_i64_lt_u i32_add_imm_br_if_i32_gt_u !br_if_i32_gt_s !br_if_i64_gt_u"},
    // Sums over a counter, the add and the stepped branch one instruction that goes round inside
    // its handler. 1-3 store; 4-5 set; rounds of 11 while ++i < n: get, get, add, set; get,
    // const, add, tee, get, lt_u, br_if; i = 0 to 4, 60 at the end; 61-64 store of the sum 10;
    // 65-66 get, wrap
    {"sum_over_the_counter_below_a_local",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i64) (local $n i64) (local $acc i64)
          (i32.store (i32.const 0) (i32.const 7))
          (local.set $n (i64.const 5))
          (loop $l
            (local.set $acc (i64.add (local.get $i) (local.get $acc)))
            (br_if $l (i64.lt_u (local.tee $i (i64.add (local.get $i) (i64.const 1))) (local.get $n))))
          (i32.store (i32.const 4) (i32.wrap_i64 (local.get $acc)))
          (i32.wrap_i64 (local.get $i)))))",
     66,
     false,
     5,
     {{3, 0, 7, 4}, {64, 4, 10, 4}},
     "i64_add_i64_add_imm_br_if_i64_lt_u"},
    // A sum of a local the loop does not write, wrapping at 32 bits: -4 + 4 * 3. 1-4 two sets;
    // four rounds of 11, 48; 49-51 store; 52 get
    {"sum_of_a_local_wraps_at_32_bits",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32) (local $step i32) (local $acc i32)
          (local.set $step (i32.const 3))
          (local.set $acc (i32.const -4))
          (loop $l
            (local.set $acc (i32.add (local.get $acc) (local.get $step)))
            (br_if $l (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 4))))
          (i32.store (i32.const 0) (local.get $acc))
          (local.get $acc))))",
     52,
     false,
     8,
     {{51, 0, 8, 4}},
     "i32_add_i32_add_imm_br_if_i32_ne_imm"},
    // The same instruction in a loop with more in it, so going round through its branch: a
    // signed counter from -3 below 2, rounds of 17: get, const, add, wrap, const, store8 (6th)
    // at i + 19; get, get, add, set; get, const, add, tee, const, lt_s, br_if. 1-2 set; five
    // rounds, 87; 88-89 get, wrap of the sum -5
    {"sum_in_a_loop_with_a_store",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i64) (local $acc i64)
          (local.set $i (i64.const -3))
          (loop $l
            (i32.store8 offset=16 (i32.wrap_i64 (i64.add (local.get $i) (i64.const 3))) (i32.const 1))
            (local.set $acc (i64.add (local.get $acc) (local.get $i)))
            (br_if $l (i64.lt_s (local.tee $i (i64.add (local.get $i) (i64.const 1))) (i64.const 2))))
          (i32.wrap_i64 (local.get $acc)))))",
     89,
     false,
     -5,
     {{8, 16, 1, 1}, {25, 17, 1, 1}, {42, 18, 1, 1}, {59, 19, 1, 1}, {76, 20, 1, 1}},
     "i64_add_i64_add_imm_br_if_i64_lt_s_imm"},
    // A loop end stepping two locals beside its counter, one instruction that goes round with
    // the scan for the next nonzero byte it branches back to, as a sieve looks for its primes.
    // Rounds of 21 over the zero bytes at 20 + i: get, const, add, load8_u, eqz, br_if; get,
    // const, add, set twice; get, const, add, tee, const, ne, br_if. The bytes at 22 and 25 are
    // 1: those rounds count them and store a at 40 + i (get, const, add, set; get, get, store8,
    // the 13th of the round), 28 each. Six rounds, 140; 141-147 the result 2 * 1000 + 12 + 18
    {"side_steps_scan_for_nonzero_bytes",
     R"((module (memory (export "memory") 1) (data (i32.const 20) "\00\00\01\00\00\01")
          (func (export "f") (result i32) (local $i i32) (local $a i32) (local $b i32) (local $found i32)
            (loop $l
              (block $skip
                (br_if $skip (i32.eqz (i32.load8_u (i32.add (local.get $i) (i32.const 20)))))
                (local.set $found (i32.add (local.get $found) (i32.const 1)))
                (i32.store8 offset=40 (local.get $i) (local.get $a)))
              (local.set $a (i32.add (local.get $a) (i32.const 2)))
              (local.set $b (i32.add (local.get $b) (i32.const 3)))
              (br_if $l (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 6))))
            (i32.add (i32.mul (local.get $found) (i32.const 1000)) (i32.add (local.get $a) (local.get $b))))))",
     147,
     false,
     2030,
     {{55, 42, 4, 1}, {125, 45, 10, 1}},
     "side_steps_scan_i32_add_imm_br_if_i32_ne_imm"},
    // The same scan running off the end of memory: 1-3 store; six rounds of 21 over the zero
    // bytes at 65530 + i, 129; the load at 65536 is the 130th + 3
    {"side_steps_scan_past_the_end",
     R"((module (memory (export "memory") 1)
          (func (export "f") (result i32) (local $i i32) (local $a i32) (local $b i32) (local $found i32)
            (i32.store8 (i32.const 0) (i32.const 9))
            (loop $l
              (block $skip
                (br_if $skip (i32.eqz (i32.load8_u (i32.add (local.get $i) (i32.const 65530)))))
                (local.set $found (i32.add (local.get $found) (i32.const 1)))
                (i32.store8 offset=40 (local.get $i) (local.get $a)))
              (local.set $a (i32.add (local.get $a) (i32.const 2)))
              (local.set $b (i32.add (local.get $b) (i32.const 3)))
              (br_if $l (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 100))))
            (local.get $found))))",
     133,
     true,
     0,
     {{3, 0, 9, 1}},
     "side_steps_scan_i32_add_imm_br_if_i32_ne_imm"},
    // A one-instruction fill loop up to the last byte of memory, going round in registers: rounds
    // of 12 (get, const, add, const, store8 the 5th; get, const, add, tee, const, ne, br_if)
    // store at 65530 + i; the 7th round's store, the 77th instruction, is past the end
    {"fill_loop_runs_into_the_end_of_memory",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32)
          (loop $l
            (i32.store8 (i32.add (local.get $i) (i32.const 65530)) (i32.const 1))
            (br_if $l (i32.ne (local.tee $i (i32.add (local.get $i) (i32.const 1))) (i32.const 100))))
          (local.get $i))))",
     77,
     true,
     0,
     {{5, 65530, 1, 1}, {17, 65531, 1, 1}, {29, 65532, 1, 1}},
     "i32_store8_const_i32_add_imm_br_if_i32_ne_imm"},
    // Loops tested at their head, whose back edge takes the head's compare-and-branch itself.
    // An i32 counter stepped right before the back edge, the head comparing with a constant:
    // rounds of 16 (get, const, ge_u, br_if; get, const, shl, get, const, add, store the 11th;
    // get, const, add, set, br) from 0, three of them, then the head that leaves (4) and a get
    {"head_tested_loop_stepped_before_its_back_edge",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32)
          (block $done
            (loop $top
              (br_if $done (i32.ge_u (local.get $i) (i32.const 3)))
              (i32.store (i32.shl (local.get $i) (i32.const 2)) (i32.add (local.get $i) (i32.const 10)))
              (local.set $i (i32.add (local.get $i) (i32.const 1)))
              (br $top)))
          (local.get $i))))",
     53,
     false,
     3,
     {{11, 0, 10, 4}, {27, 4, 11, 4}, {43, 8, 12, 4}},
     "i32_add_imm_br_head_i32_ge_u_imm"},
    // An i64 loop inside an `if` (a head that branches when its compare fails, taken as the
    // opposite compare), its bound a local: 1 const, 2 set; rounds of 15 (get, get, lt_u, if;
    // get, const, shl, wrap, get, store the 10th; get, const, add, set, br), three of them, then
    // the head that leaves (4) and get, wrap
    {"head_tested_loop_in_an_if",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i64) (local $n i64)
          (local.set $n (i64.const 3))
          (loop $top
            (if (i64.lt_u (local.get $i) (local.get $n))
              (then
                (i64.store (i32.wrap_i64 (i64.shl (local.get $i) (i64.const 3))) (local.get $i))
                (local.set $i (i64.add (local.get $i) (i64.const 1)))
                (br $top))))
          (i32.wrap_i64 (local.get $i)))))",
     53,
     false,
     3,
     {{12, 0, 0, 4}, {27, 8, 1, 4}, {42, 16, 2, 4}},
     "i64_add_imm_br_head_i64_ge_u"},
    // A plain back edge to a head comparing two locals, the counter stepped before a store that
    // runs off the end of memory: 1 const, 2 set; rounds of 12 (get, get, eq, br_if; get, const,
    // add, set; get, get, store the 11th; br) from 65526; the second round's store, at 65534, is
    // the 25th instruction and traps
    {"head_tested_loop_stores_past_the_end",
     R"((module (memory (export "memory") 1) (func (export "f") (result i32) (local $i i32) (local $n i32)
          (local.set $i (i32.const 65526))
          (block $done
            (loop $top
              (br_if $done (i32.eq (local.get $i) (local.get $n)))
              (local.set $i (i32.add (local.get $i) (i32.const 4)))
              (i32.store (local.get $i) (local.get $i))
              (br $top)))
          (local.get $i))))",
     25,
     true,
     0,
     {{13, 65530, 65530, 4}},
     "br_head_i32_eq"},
};

INSTANTIATE_TEST_SUITE_P(Programs, FusedShapes, ::testing::ValuesIn(kFusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
                               [&](Caller& c, std::span<const Value>,
                                   std::span<Value>) -> std::expected<void, HostError> {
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
  EXPECT_EQ(seen[0], 98u);         // const, call
  EXPECT_EQ(seen[1], 49u);         // call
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
