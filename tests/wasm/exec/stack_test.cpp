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

TEST_P(StackDepth, ExhaustsAtTheSameDepthEveryRun) { expect_exhaustion_depth(GetParam().wat, GetParam().depth); }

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

}  // namespace
}  // namespace orvane::wasm::testing
