#include "wasm/validator.h"

#include <gtest/gtest.h>

#include <string>

#include "wasm/decoder.h"
#include "wasm/engine.h"
#include "wasm/module_bytes.h"

namespace orvane::wasm {
namespace {

using testing::Bytes;
using testing::cat;
using testing::function_module;
using testing::leb;
using testing::module_of;
using testing::section;

struct HeightCase {
  const char* what;
  Bytes results;
  Bytes locals;
  Bytes code;
  uint32_t height;  // counted by hand: values on the operand stack at the deepest point
};

TEST(Validator, MaxStackHeightCountsOperandSlots) {
  const HeightCase cases[] = {
      {"empty body", {}, {0x00}, {}, 0},
      {"one constant", {}, {0x00}, {0x41, 0x01, 0x1A}, 1},
      {"binary operator", {}, {0x00}, {0x41, 0x01, 0x41, 0x02, 0x6A, 0x1A}, 2},
      {"locals do not count", {}, {0x01, 0x03, 0x7F}, {0x20, 0x00, 0x1A}, 1},
      {"result left for the end", {0x7F}, {0x00}, {0x41, 0x07}, 1},
      {"inside a block", {}, {0x00}, {0x41, 0x01, 0x02, 0x7F, 0x41, 0x02, 0x41, 0x03, 0x6A, 0x0B, 0x6A, 0x1A}, 3},
      {"dead code still counts", {}, {0x00}, {0x00, 0x41, 0x01, 0x41, 0x02, 0x41, 0x03, 0x1A, 0x1A, 0x1A}, 3},
      {"select", {}, {0x00}, {0x42, 0x01, 0x42, 0x02, 0x41, 0x00, 0x1B, 0x1A}, 3},
  };
  for (const HeightCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decode_module(function_module(c.results, c.locals, c.code));
    ASSERT_TRUE(m.has_value()) << m.error().message;
    auto valid = validate_module(*m);
    ASSERT_TRUE(valid.has_value()) << valid.error().message;
    EXPECT_EQ(m->functions[0].max_stack_height, c.height);
  }
}

TEST(Validator, ConstantGlobalReadsOnlyImportedImmutableGlobals) {
  // Imports global 0 (i32, immutable) and global 1 (i32, mutable).
  const Bytes imports = section(2, {0x02, 0x01, 'm', 0x01, 'a', 0x03, 0x7F, 0x00,
                                    0x01, 'm', 0x01, 'b', 0x03, 0x7F, 0x01});
  const auto with_global = [&](Bytes init) {
    return module_of({imports, section(6, cat({{0x02, 0x7F, 0x00, 0x41, 0x00, 0x0B, 0x7F, 0x00}, init}))});
  };
  struct Case {
    const char* what;
    Bytes init;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"imported immutable", {0x23, 0x00, 0x0B}, nullptr},
      {"imported mutable", {0x23, 0x01, 0x0B}, "constant expression required"},
      {"defined global", {0x23, 0x02, 0x0B}, "unknown global 2"},
      {"wrong type", {0x42, 0x00, 0x0B}, "type mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decode_module(with_global(c.init));
    ASSERT_TRUE(m.has_value()) << m.error().message;
    auto valid = validate_module(*m);
    if (c.error == nullptr) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message;
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().message, c.error);
    }
  }
}

// Each call of an imported [] -> [1000 x i32] function leaves 1000 values, so a few bytes per
// call would otherwise grow the validator's stack without bound.
Bytes calls_module(uint32_t calls) {
  const Bytes thousand_i32(1000, 0x7F);
  const Bytes types = section(1, cat({{0x02, 0x60, 0x00}, leb(1000), thousand_i32, {0x60, 0x00, 0x00}}));
  const Bytes imports = section(2, {0x01, 0x01, 'm', 0x01, 'f', 0x00, 0x00});
  Bytes code = {0x02, 0x40};  // block
  for (uint32_t i = 0; i < calls; ++i) code = cat({code, {0x10, 0x00}});
  code = cat({code, {0x00, 0x0B, 0x0B}});  // unreachable, end of block, end of body
  const Bytes body = cat({{0x00}, code});
  return module_of({types, imports, section(3, {0x01, 0x01}), section(10, cat({{0x01}, leb(body.size()), body}))});
}

TEST(Validator, OperandStackDepthIsBounded) {
  auto deep = decode_module(calls_module(65));
  ASSERT_TRUE(deep.has_value()) << deep.error().message;
  auto valid = validate_module(*deep);
  ASSERT_TRUE(valid.has_value()) << valid.error().message;
  EXPECT_EQ(deep->functions[0].max_stack_height, 65'000u);

  auto too_deep = decode_module(calls_module(66));
  ASSERT_TRUE(too_deep.has_value()) << too_deep.error().message;
  auto refused = validate_module(*too_deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "operand stack deeper than 65536 values");
}

// A br_table's labels are checked against the operands once per distinct type list: the answers
// must be those of checking every label, whichever labels repeat and in what order.
TEST(Validator, BrTableLabelsAnswerAsIfEachWereChecked) {
  std::string wide_results;
  for (int i = 0; i < 300; ++i) wide_results += " i32";
  std::string wide_consts;
  for (int i = 0; i < 300; ++i) wide_consts += " (i32.const 0)";
  std::string many_wide_labels;
  for (int i = 0; i < 2'000; ++i) many_wide_labels += i % 2 ? " $w1" : " $w0";
  struct Case {
    const char* what;
    std::string body;  // of (func (param i32)), with type $t = (func (param i32) (result i64))
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"one target many times", R"((block $a (result i32) (br_table $a $a $a $a (i32.const 1) (local.get 0))) drop)",
       nullptr},
      {"same arity, other type",
       R"((block $a (result i32) (block $b (result i64) (br_table $a $b $a (i32.const 1) (local.get 0))) drop (i32.const 0)) drop)",
       "type mismatch"},
      {"mismatch after repeats",
       R"((block $a (result i32) (block $b (result i64) (br_table $a $a $a $a $b $a (i32.const 1) (local.get 0))) drop (i32.const 0)) drop)",
       "type mismatch"},
      {"other arity",
       R"((block $a (result i32) (block $b (br_table $a $b (i32.const 1) (local.get 0))) (i32.const 0)) drop)",
       "type mismatch"},
      // One signature, two label types: a loop's label takes its parameters, a block's its results.
      {"loop and block of one signature",
       R"((local.get 0) (block $b (type $t) (loop $l (type $t) (br_table $l $b (local.get 0))) ) drop)",
       "type mismatch"},
      {"loop and loop of one signature",
       R"((local.get 0) (loop $l (type $t) (loop $m (type $t) (br_table $l $m $l (local.get 0) (local.get 0))) drop (i64.const 0)) drop)",
       nullptr},
      {"unreachable operands match any label",
       R"((block $a (result i32) (block $b (result i64) (unreachable) (br_table $a $b $a (local.get 0))) drop (i32.const 0)) drop)",
       nullptr},
      {"wide labels in two frames",
       "(block $w0 (result" + wide_results + ") (block $w1 (result" + wide_results + ")" + wide_consts +
           " (br_table" + many_wide_labels + " $w0 (local.get 0))) )" + std::string(300, ' ') +
           [] {
             std::string drops;
             for (int i = 0; i < 300; ++i) drops += " drop";
             return drops;
           }(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text =
        "(module (type $t (func (param i32) (result i64))) (func (param i32) " + c.body + "))";
    auto compiled = compile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (c.error) {
      ASSERT_FALSE(compiled.has_value());
      EXPECT_NE(compiled.error().message.find(c.error), std::string::npos) << compiled.error().message;
    } else {
      EXPECT_TRUE(compiled.has_value()) << compiled.error().message;
    }
  }
}

}  // namespace
}  // namespace orvane::wasm
