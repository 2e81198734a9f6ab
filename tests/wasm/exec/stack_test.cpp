// The WebAssembly stack budget is consensus too: recursion must end at the same depth on every
// node and every run. A frame costs 8 bytes per parameter, local and operand slot of the
// function's maximum operand height, plus 48; the budget is 524,288 bytes.

#include <gtest/gtest.h>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

struct DepthCase {
  const char* name;
  const char* wat;
  uint32_t depth;  // frames that fit: floor(524288 / frame bytes)
};

// Runs "f" three times; each run must trap with the exported "depth" counter at `depth`.
void expect_exhaustion_depth(std::string_view wat, uint32_t expected) {
  Sandbox s;
  ASSERT_TRUE(s.load(wat));
  for (int run = 0; run < 3; ++run) {
    s.store.set_fuel(100'000'000);
    auto r = s.call("f", {Value::i32(0)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "wasm trap: call stack exhausted");
    GlobalInstance* depth = s.instance->get_global("depth");
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth->value().as_i32(), static_cast<int32_t>(expected));
    depth->bits = 0;
  }
}

class StackDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(StackDepth, ExhaustsAtTheSameDepthEveryRun) {
  expect_exhaustion_depth(GetParam().wat, GetParam().depth);
}

const DepthCase kDepthCases[] = {
    // 1 parameter, maximum operand height 2: 8 * 3 + 48 = 72 bytes; 524288 / 72 = 7281.7
    {"small_frame",
     R"((module (global $d (export "depth") (mut i32) (i32.const 0))
          (func $f (export "f") (param i32)
            (global.set $d (i32.add (global.get $d) (i32.const 1)))
            (call $f (i32.add (local.get 0) (i32.const 1))))))",
     7281},
    // 1 parameter, 10 locals, height 2: 8 * 13 + 48 = 152 bytes; 524288 / 152 = 3449.3
    {"locals",
     R"((module (global $d (export "depth") (mut i32) (i32.const 0))
          (func $f (export "f") (param i32) (local i64 i64 i64 i64 i64 i32 i32 i32 i32 f64)
            (global.set $d (i32.add (global.get $d) (i32.const 1)))
            (call $f (i32.add (local.get 0) (i32.const 1))))))",
     3449},
    // two functions calling each other, each 72 bytes as above
    {"mutual",
     R"((module (global $d (export "depth") (mut i32) (i32.const 0))
          (func $f (export "f") (param i32)
            (global.set $d (i32.add (global.get $d) (i32.const 1)))
            (call $g (i32.add (local.get 0) (i32.const 1))))
          (func $g (param i32)
            (global.set $d (i32.add (global.get $d) (i32.const 1)))
            (call $f (i32.add (local.get 0) (i32.const 1))))))",
     7281},
};

INSTANTIATE_TEST_SUITE_P(Recursion, StackDepth, ::testing::ValuesIn(kDepthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Deep but bounded recursion within the budget completes, and the store's budget is whole
// again after an exhaustion.
TEST(Stack, BoundedRecursionCompletesAfterAnExhaustion) {
  Sandbox s;
  ASSERT_TRUE(s.load(R"((module
    (func $sum (export "sum") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
        (else (i32.add (local.get 0) (call $sum (i32.sub (local.get 0) (i32.const 1)))))))))"));
  s.store.set_fuel(1'000'000'000);
  auto deep = s.call("sum", {Value::i32(1'000'000)});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "wasm trap: call stack exhausted");
  auto r = s.call("sum", {Value::i32(5000)});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)[0].as_i32(), 5000 * 5001 / 2);
}

// The largest frame the decoder allows: 1 parameter, 50,000 locals, height 2:
// 8 * 50,003 + 48 = 400,072 bytes, so only the first call fits.
TEST(Stack, LargestFrameFitsOnce) {
  std::string wat = R"((module (global $d (export "depth") (mut i32) (i32.const 0))
    (func $f (export "f") (param i32) (local)";
  for (int i = 0; i < 50'000; ++i) wat += " i64";
  wat += R"()
      (global.set $d (i32.add (global.get $d) (i32.const 1)))
      (call $f (i32.add (local.get 0) (i32.const 1))))))";
  expect_exhaustion_depth(wat, 1);
}

// Where the stack runs out is paid for exactly: every call up to the one that does not fit costs
// its fuel, and a budget that runs out first traps on fuel instead, at the same instruction.
struct ExhaustionBudgetCase {
  const char* name;
  const char* wat;
  uint64_t budget;
  const char* trap;
  uint64_t fuel_left;
  int32_t depth;  // the exported counter after the trap, or -1 where the module has none
};

// A body of only `call $f`: no slot at all, 48 bytes a frame; 524288 / 48 = 10922.7, so 10922
// frames run one call each (fuel 1) and the call in the last of them does not fit.
constexpr const char* kBareFrame = R"((module (func $f (export "f") (call $f))))";
// No parameter, height 2: 8 * 2 + 48 = 64 bytes; 524288 / 64 = 8192 exactly, so the 8192nd frame
// still fits. Each frame runs global.get, i32.const, i32.add, global.set, call: fuel 5, and
// 8192 * 5 = 40960. Frame 8192's set is instruction 40959 and its call 40960.
constexpr const char* kCountedFrame =
    R"((module (global $d (export "depth") (mut i32) (i32.const 0))
  (func $f (export "f")
    (global.set $d (i32.add (global.get $d) (i32.const 1)))
    (call $f))))";

// Three locals, no parameter, height 2: 8 * 5 + 48 = 88 bytes; 524288 / 88 = 5957.8. Each frame
// runs global.get, i32.const, i32.add, global.set, call: 5957 * 5 = 29785.
constexpr const char* kFrameWithLocals =
    R"((module (global $d (export "depth") (mut i32) (i32.const 0))
  (func $f (export "f") (local i32 i64 i32)
    (global.set $d (i32.add (global.get $d) (i32.const 1)))
    (call $f))))";

// Recursion through a table: no parameter or local, height 1: 8 + 48 = 56 bytes; 524288 / 56 =
// 9362.3. Each frame runs i32.const, call_indirect: 9362 * 2 = 18724.
constexpr const char* kIndirectFrame =
    R"((module (type $v (func)) (table 1 funcref) (elem (i32.const 0) $f)
  (func $f (export "f") (call_indirect (type $v) (i32.const 0)))))";

class StackExhaustionFuel : public ::testing::TestWithParam<ExhaustionBudgetCase> {};

TEST_P(StackExhaustionFuel, ChargesUpToTheCallThatDoesNotFit) {
  const ExhaustionBudgetCase& c = GetParam();
  Sandbox s;
  ASSERT_TRUE(s.load(c.wat));
  s.store.set_fuel(c.budget);
  auto r = s.call("f", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), c.trap);
  EXPECT_EQ(s.store.fuel(), c.fuel_left);
  if (c.depth >= 0) {
    GlobalInstance* depth = s.instance->get_global("depth");
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(depth->value().as_i32(), c.depth);
  }
}

const ExhaustionBudgetCase kExhaustionBudgets[] = {
    {"bare_plenty", kBareFrame, 100'000, "wasm trap: call stack exhausted", 100'000 - 10'922, -1},
    {"bare_exact", kBareFrame, 10'922, "wasm trap: call stack exhausted", 0, -1},
    {"bare_one_short", kBareFrame, 10'921, "wasm trap: all fuel consumed by WebAssembly", 0, -1},
    {"counted_plenty", kCountedFrame, 1'000'000, "wasm trap: call stack exhausted",
     1'000'000 - 40'960, 8192},
    {"counted_exact", kCountedFrame, 40'960, "wasm trap: call stack exhausted", 0, 8192},
    {"counted_short_of_last_call", kCountedFrame, 40'959,
     "wasm trap: all fuel consumed by WebAssembly", 0, 8192},
    {"counted_short_of_last_set", kCountedFrame, 40'958,
     "wasm trap: all fuel consumed by WebAssembly", 0, 8191},
    {"locals_plenty", kFrameWithLocals, 100'000, "wasm trap: call stack exhausted",
     100'000 - 29'785, 5957},
    {"locals_exact", kFrameWithLocals, 29'785, "wasm trap: call stack exhausted", 0, 5957},
    {"locals_short_of_last_call", kFrameWithLocals, 29'784,
     "wasm trap: all fuel consumed by WebAssembly", 0, 5957},
    {"indirect_plenty", kIndirectFrame, 100'000, "wasm trap: call stack exhausted",
     100'000 - 18'724, -1},
    {"indirect_exact", kIndirectFrame, 18'724, "wasm trap: call stack exhausted", 0, -1},
    {"indirect_short_of_last_call", kIndirectFrame, 18'723,
     "wasm trap: all fuel consumed by WebAssembly", 0, -1},
};

INSTANTIATE_TEST_SUITE_P(Budgets, StackExhaustionFuel, ::testing::ValuesIn(kExhaustionBudgets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::wasm::testing
