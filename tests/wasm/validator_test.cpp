/*
 * Runs the WebAssembly validator over small modules and compares its verdict, its error text and
 * the deepest operand stack height with answers worked out by hand. Modules start as raw section
 * bytes or as text. Apart from the br_table test, which hands its text to compile, the tests
 * decode first and validate second, so a badly built module fails at the decode assertion and is
 * not mistaken for a refusal. Valid modules are then read again for the height of the function
 * under test. The table-driven tests name the running case through SCOPED_TRACE.
 */
#include "wasm/validator.h"

#include <gtest/gtest.h>

#include <string>

#include "wasm/decoder.h"
#include "wasm/engine.h"
#include "wasm/module_bytes.h"
#include "wasm/text/wat.h"

namespace orvane::wasm {
namespace {

using testing::Bytes;
using testing::cat;
using testing::function_module;
using testing::leb;
using testing::module_of;
using testing::section;

// A function body in binary form with its expected height. The code bytes stop before the final
// end opcode 0x0B, which function_module has to supply; a case that wrote it too would close the
// body early.
struct HeightCase {
  const char* what;
  Bytes results;
  // Encoded local declarations: a count of groups, then a length and a type for each group. {0x00}
  // declares none, while {0x01, 0x03, 0x7F} declares one group of three i32.
  Bytes locals;
  Bytes code;
  uint32_t height;  // counted by hand: values on the operand stack at the deepest point
};

// Heights are measured from the bottom of the function, not of the enclosing block: in "inside a
// block" one constant waits outside while two are pushed inside, giving 1 + 2 = 3. An i64 takes
// one slot just like an i32, so the two i64 operands and the i32 condition of "select" also give
// 3. Constants after unreachable still raise the height, although they can never be pushed at run
// time.
TEST(Validator, MaxStackHeightCountsOperandSlots) {
  const HeightCase cases[] = {
      {"empty body", {}, {0x00}, {}, 0},
      {"one constant", {}, {0x00}, {0x41, 0x01, 0x1A}, 1},
      {"binary operator", {}, {0x00}, {0x41, 0x01, 0x41, 0x02, 0x6A, 0x1A}, 2},
      {"locals do not count", {}, {0x01, 0x03, 0x7F}, {0x20, 0x00, 0x1A}, 1},
      {"result left for the end", {0x7F}, {0x00}, {0x41, 0x07}, 1},
      {"inside a block",
       {},
       {0x00},
       {0x41, 0x01, 0x02, 0x7F, 0x41, 0x02, 0x41, 0x03, 0x6A, 0x0B, 0x6A, 0x1A},
       3},
      {"dead code still counts",
       {},
       {0x00},
       {0x00, 0x41, 0x01, 0x41, 0x02, 0x41, 0x03, 0x1A, 0x1A, 0x1A},
       3},
      {"select", {}, {0x00}, {0x42, 0x01, 0x42, 0x02, 0x41, 0x00, 0x1B, 0x1A}, 3},
  };
  for (const HeightCase& c : cases) {
    // A failed ASSERT leaves the whole test, not just this round of the loop, so later cases go
    // unreported until the earlier one passes.
    SCOPED_TRACE(c.what);
    auto m = decode_module(function_module(c.results, c.locals, c.code));
    ASSERT_TRUE(m.has_value()) << m.error().message;
    auto valid = validate_module(*m);
    ASSERT_TRUE(valid.has_value()) << valid.error().message;
    EXPECT_EQ(m->functions[0].max_stack_height, c.height);
  }
}

// Imports come first in the global index space, so the two globals defined here are numbers 2 and
// 3, and the initialiser under test belongs to global 3. Global 2 is immutable, an i32 and defined
// earlier, so the "defined global" case can be refused only because its target is not imported.
// Likewise, the "imported mutable" case differs from the valid one in mutability alone.
TEST(Validator, ConstantGlobalReadsOnlyImportedImmutableGlobals) {
  // Imports global 0 (i32, immutable) and global 1 (i32, mutable).
  const Bytes imports = section(
      2, {0x02, 0x01, 'm', 0x01, 'a', 0x03, 0x7F, 0x00, 0x01, 'm', 0x01, 'b', 0x03, 0x7F, 0x01});
  const auto with_global = [&](const Bytes& init) {
    // The leading count 0x02 covers both globals; the second entry is only its type and
    // mutability, and init must complete it, including the closing 0x0B.
    return module_of(
        {imports, section(6, cat({{0x02, 0x7F, 0x00, 0x41, 0x00, 0x0B, 0x7F, 0x00}, init}))});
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
      // Has to be an ASSERT: the next line reads the error, which exists only if validation
      // failed.
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().message, c.error);
    }
  }
}

// Each call of an imported [] -> [1000 x i32] function leaves 1000 values, so a few bytes per
// call would otherwise grow the validator's stack without bound.
Bytes calls_module(uint32_t calls) {
  // Parentheses matter here: they ask for 1000 copies of the i32 type byte, where braces would
  // list two elements.
  const Bytes thousand_i32(1000, 0x7F);
  // Type 0 is the wide [] -> [1000 x i32], type 1 the empty [] -> [] of the calling function. The
  // result count needs leb because 1000 does not fit in one LEB128 byte: it is encoded as 0xE8
  // 0x07.
  const Bytes types =
      section(1, cat({{0x02, 0x60, 0x00}, leb(1000), thousand_i32, {0x60, 0x00, 0x00}}));
  // The import takes function index 0, which is the operand of the calls below, and moves the
  // defined function to index 1.
  const Bytes imports = section(2, {0x01, 0x01, 'm', 0x01, 'f', 0x00, 0x00});
  Bytes code = {0x02, 0x40};  // block
  for (uint32_t i = 0; i < calls; ++i) code = cat({code, {0x10, 0x00}});
  // The unreachable discards the thousands of values left in the block. Without it the block,
  // which has no results, would end with values still on its stack and fail as a type mismatch,
  // hiding the depth check.
  code = cat({code, {0x00, 0x0B, 0x0B}});  // unreachable, end of block, end of body
  const Bytes body = cat({{0x00}, code});
  return module_of({types, imports, section(3, {0x01, 0x01}),
                    section(10, cat({{0x01}, leb(body.size()), body}))});
}

// Two neighbouring call counts straddle the limit of 65536: 65 calls leave 65,000 values and pass,
// 66 would leave 66,000 and are refused.
TEST(Validator, OperandStackDepthIsBounded) {
  auto deep = decode_module(calls_module(65));
  ASSERT_TRUE(deep.has_value()) << deep.error().message;
  auto valid = validate_module(*deep);
  ASSERT_TRUE(valid.has_value()) << valid.error().message;
  // Entry 0 is the calling function, since the imported one has no body and no entry in this list.
  EXPECT_EQ(deep->functions[0].max_stack_height, 65'000u);

  // Decoding must still succeed, which shows that the depth limit is enforced by validation and
  // not by the decoder.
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
  // Alternating labels mean that no label repeats its immediate predecessor, though both blocks
  // have the same list of 300 results. Checking every label separately would compare 2,000 x 300 =
  // 600,000 types.
  for (int i = 0; i < 2'000; ++i) many_wide_labels += i % 2 ? " $w1" : " $w0";
  struct Case {
    const char* what;
    std::string body;   // of (func (param i32)), with type $t = (func (param i32) (result i64))
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"one target many times",
       R"((block $a (result i32) (br_table $a $a $a $a (i32.const 1) (local.get 0))) drop)",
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
       "(block $w0 (result" + wide_results + ") (block $w1 (result" + wide_results + ")" +
           wide_consts + " (br_table" + many_wide_labels + " $w0 (local.get 0))) )" +
           std::string(300, ' ') +
           [] {
             // The function has no results, so the 300 values that $w0 leaves must be dropped one
             // by one before its end.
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
    // The span only borrows the characters of text, which therefore has to stay alive through the
    // call.
    auto compiled = compile(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (c.error) {
      ASSERT_FALSE(compiled.has_value());
      // Searched for rather than compared whole, so any wording around the expected phrase is
      // accepted.
      EXPECT_NE(compiled.error().message.find(c.error), std::string::npos)
          << compiled.error().message;
    } else {
      EXPECT_TRUE(compiled.has_value()) << compiled.error().message;
    }
  }
}

std::string repeat(std::string_view what, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += what;
  return out;
}

// A list of types pushed at once is checked, popped and partly consumed as a whole: every answer
// (and the deepest height) must be that of handling its values one by one, in live code and in
// dead code alike, for lists of one storage, of equal contents, of one value less, and of a
// different type in the middle.
TEST(Validator, WideTypeListsAnswerAsValueByValue) {
  // The last type listed ends on top of the stack. In $m that puts 149 i32 above the i64 and 150
  // below it, which is why the cases drop or consume exactly 149 values to reach it. Changing one
  // of these counts means changing the cases as well.
  const std::string types = "(type $w (func (result" + repeat(" i32", 300) +
                            ")))"  //
                            "(type $w_again (func (result" +
                            repeat(" i32", 300) +
                            ")))"  // equal contents, own index
                            "(type $v (func (result" +
                            repeat(" i32", 299) +
                            ")))"  // one value less
                            "(type $m (func (result" +
                            repeat(" i32", 150) + " i64" + repeat(" i32", 149) +
                            ")))"
                            "(type $p (func (param" +
                            repeat(" i32", 300) + ") (result" + repeat(" i32", 300) +
                            ")))"
                            "(type $q (func (param" +
                            repeat(" i32", 300) + ") (result" + repeat(" i32", 299) +
                            " i64)))"
                            "(type $in (func (param" +
                            repeat(" i32", 300) +
                            ")))"
                            "(type $in299 (func (param" +
                            repeat(" i32", 299) +
                            ")))"
                            "(type $v_first_i64 (func (result i64" +
                            repeat(" i32", 298) +
                            ")))"
                            "(type $first_i64 (func (result i64" +
                            repeat(" i32", 299) +
                            ")))"
                            "(type $last_i64 (func (result" +
                            repeat(" i32", 299) + " i64)))";
  const std::string consts = repeat(" (i32.const 0)", 300);
  const std::string drops = repeat(" drop", 300);
  const std::string wide_results = "(param i32) (result" + repeat(" i32", 300) + ")";
  // Cases expecting an error give height 0, which is not looked at. The signature comes last so
  // that its default serves all cases but the one whose function itself has the wide result.
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // nullptr: valid
    uint32_t height;    // deepest operand height of a valid body, counted by hand
    std::string signature = "(param i32)";
  };
  // Several cases come in pairs on either side of a boundary. A branch to $v with 300 values
  // present is valid because it discards the surplus, whereas falling off the end of $v needs
  // exactly 299. For a table over $w and $m in dead code, 149 constants stop just above the i64 of
  // $m and the unknown values below match it; the 150th constant lands on it and mismatches. The
  // height of 301 is 300 values plus the i32 condition.
  const Case cases[] = {
      {"block end, live", "(block (type $w)" + consts + ")" + drops, nullptr, 300},
      {"block end, dead", "(block (type $w) (unreachable))" + drops, nullptr, 300},
      {"one value short at the end",
       "(block (type $w)" + repeat(" (i32.const 0)", 299) + ")" + drops, "type mismatch", 0},
      {"one value too many at the end", "(block (type $w)" + consts + " (i32.const 0))" + drops,
       "type mismatch", 0},
      {"one drop too many after a wide end", "(block (type $w) (unreachable))" + drops + " drop",
       "type mismatch", 0},
      {"one drop too few after a wide end",
       "(block (type $w) (unreachable))" + repeat(" drop", 299), "type mismatch", 0},
      {"the other type in the middle of the results",
       "(block (type $m) (unreachable))" + repeat(" drop", 149) + " (drop (i64.eqz))" +
           repeat(" drop", 150),
       nullptr, 300},
      {"the other type one off",
       "(block (type $m) (unreachable))" + repeat(" drop", 148) + " (drop (i64.eqz))",
       "type mismatch", 0},
      {"the top of the results taken",
       "(block (type $m) (unreachable)) (call $in149) (drop (i64.eqz))" + repeat(" drop", 150),
       nullptr, 300},
      {"the top of the results taken, then a wrong type",
       "(block (type $m) (unreachable)) (call $in149) (drop (i32.eqz))", "type mismatch", 0},
      {"the top taken from results that differ below",
       "(block (type $first_i64) (unreachable)) (call $in299) (drop (i64.eqz))", nullptr, 300},
      {"results branched to a label of equal contents",
       "(block $a (type $w_again) (block (type $w) (unreachable)) (br $a))" + drops, nullptr, 300},
      {"results branched to a label one shorter",
       "(block $a (type $v) (block (type $w) (unreachable)) (br $a))" + repeat(" drop", 299),
       nullptr, 300},
      {"results ended in a block one shorter",
       "(block $a (type $v) (block (type $w) (unreachable)))" + repeat(" drop", 299),
       "type mismatch", 0},
      {"results branched to a label of another type in the middle",
       "(block $a (type $m) (block (type $w) (unreachable)) (br $a))" + drops, "type mismatch", 0},
      {"results kept by a conditional branch",
       "(block $a (type $w) (block (type $w) (unreachable)) (br_if $a (local.get 0)))" + drops,
       nullptr, 301},
      {"conditional branch to another type in the middle",
       "(block $a (type $m) (block (type $w) (unreachable)) (br_if $a (local.get 0)) (unreachable))" +
           drops,
       "type mismatch", 0},
      {"results of a call passed to a call", "(call $in (call $f))", nullptr, 300},
      {"one dropped before the call, live", "(call $f) drop (call $in)", "type mismatch", 0},
      {"one dropped before the call, dead", "(unreachable) (call $f) drop (call $in)", nullptr,
       300},
      {"one of another type before the call, dead",
       "(unreachable) (call $f) drop (i64.const 0) (call $in)", "type mismatch", 0},
      {"parameters passed through an if without else",
       consts + " (local.get 0) (if (type $p) (then))" + drops, nullptr, 301},
      {"an if without else whose results differ",
       consts + " (local.get 0) (if (type $q) (then)) drop" + repeat(" drop", 299), "type mismatch",
       0},
      // Checking a table's labels puts back what it found, unknown values of dead code included.
      {"table of wide labels in dead code",
       "(block $a (type $w) (unreachable) (br_table $a $a (local.get 0)))" + drops, nullptr, 300},
      // Below the i32 found: 299 unknown values, which match the i64 at the bottom of $first_i64
      // but leave the i32 on top, which does not match the i64 on top of $last_i64.
      {"table of wide labels above a known value",
       "(block $b (type $first_i64) (block $a (type $w) (unreachable) (i32.const 0) (br_table $a $b $b (local.get 0)))"
       " (unreachable))" +
           drops,
       nullptr, 300},
      {"table of wide labels above a known value of another type than the last",
       "(block $b (type $last_i64) (block $a (type $w) (unreachable) (i32.const 0) (br_table $a $b $b (local.get 0)))"
       " (unreachable))" +
           drops,
       "type mismatch", 0},
      {"table of lists that differ under unknown values",
       "(block $b (type $m) (block $a (type $w) (unreachable)" + repeat(" (i32.const 0)", 149) +
           " (br_table $a $b $a $b (local.get 0))) (unreachable))" + drops,
       nullptr, 300},
      {"table of lists that differ over a known value",
       "(block $b (type $m) (block $a (type $w) (unreachable)" + repeat(" (i32.const 0)", 150) +
           " (br_table $a $b $a $b (local.get 0))) (unreachable))" + drops,
       "type mismatch", 0},
      {"table over the top of wider results",
       "(block $b (type $v_first_i64) (block $a (type $v) (block (type $first_i64) (unreachable))"
       " (br_table $a $b $a (local.get 0))) (unreachable))" +
           repeat(" drop", 299),
       "type mismatch", 0},
      {"table of the function's wide label in dead code",
       "(unreachable) (br_table 0 0 (local.get 0))", nullptr, 300, wide_results},
      {"table of wide labels above a value of another type",
       "(block $a (type $w) (unreachable) (i64.const 0) (br_table $a $a (local.get 0)))" + drops,
       "type mismatch", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // $f needs its unreachable, since an empty body would not deliver the 300 results; the $in
    // functions have parameters only and may stay empty. The function under test must remain the
    // last one, because its height is looked up from the back of the list.
    const std::string text =
        "(module " + types +
        " (func $f (type $w) (unreachable)) (func $in (type $in)) (func $in149 (param" +
        repeat(" i32", 149) + ")) (func $in299 (type $in299)) (func " + c.signature + " " + c.body +
        "))";
    // Conversion, decoding and validation run as separate steps, so the error compared below is
    // the validator's own and can be matched exactly.
    auto binary = wat_to_binary(text);
    ASSERT_TRUE(binary.has_value()) << binary.error().message;
    auto m = decode_module(*binary);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    auto valid = validate_module(*m);
    if (c.error) {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().message, c.error);
    } else {
      ASSERT_TRUE(valid.has_value()) << valid.error().message;
      EXPECT_EQ(m->functions.back().max_stack_height, c.height);
    }
  }
}

}  // namespace
}  // namespace orvane::wasm
