/*
 * Tests the conversion of WebAssembly text to binary from four sides: exact bytes for small
 * modules, equal output for a shorthand and its expansion, error messages for refused text, and
 * nesting a million levels deep. Most checks go through wat_to_binary and compare hex dumps or
 * message parts; a few decode the result again to look at types, bodies and segments. Nothing here
 * validates a module, so many inputs are well-formed text that would not pass validation, such as
 * a local.get of a local that does not exist. Keep that in mind when adding a case.
 */
#include "wasm/text/wat.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "wasm/decoder.h"

namespace orvane::wasm {
namespace {

// Gives two lowercase digits per byte with single spaces between them, the form in which the
// expected encodings are spelled. Byte 0x6d splits into 6 and 13 and becomes "6d"; an empty vector
// gives an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    // Adding the space before every byte but the first leaves none at the end, which would break
    // the string comparisons.
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Folds a refusal into the returned string, so that a failing comparison prints the parser's
// message. The two outcomes cannot be confused, as "error" has letters that no hex dump contains.
// Two texts refused with the same message do compare equal, however, so a caller that compares two
// results has to rule that out.
std::string binary_hex(const std::string& text) {
  auto bytes = wat_to_binary(text);
  if (!bytes) return "error: " + bytes.error().message;
  return hex(*bytes);
}

// The magic bytes "\0asm" followed by version 1 as a little-endian 32-bit number.
constexpr const char* kHeader = "00 61 73 6d 01 00 00 00";

struct ByteCase {
  const char* text;
  // Each section is an id, a byte size and its content. In the i32.add case, 01 05 opens a type
  // section of five bytes: one type, form 60, no parameters, one result 7f (i32). The code section
  // 0a 09 holds one body of seven bytes: 00 for no locals, then 41 01, 41 02, 6a and the closing
  // 0b. After an edit, the inner and the outer size both have to be counted again.
  std::string sections;  // everything after the header
};

// Expected encodings worked out by hand from the binary layout.
TEST(WatEncoding, SmallModulesByteExact) {
  // Signed LEB128 takes its sign from bit 6 of the last byte. 64 therefore needs two bytes, c0 00,
  // because a lone 40 would read as -64; -65 likewise becomes bf 7f, while -1 fits in 7f. Indices
  // are unsigned, so 128 is the first to need a second byte, 80 01.
  const ByteCase cases[] = {
      {"", ""},
      {"(module)", ""},
      {"(module $m)", ""},
      {"(func (result i32) (i32.add (i32.const 1) (i32.const 2)))",
       "01 05 01 60 00 01 7f 03 02 01 00 0a 09 01 07 00 41 01 41 02 6a 0b"},
      {"(memory (export \"m\") (data \"ab\"))",
       "05 04 01 01 01 01 07 05 01 01 6d 02 00 0b 08 01 00 41 00 0b 02 61 62"},
      {"(import \"m\" \"f\" (func (param i64))) (global (mut f32) (f32.const -0.5))",
       "01 05 01 60 01 7e 00 02 07 01 01 6d 01 66 00 00 06 09 01 7d 01 43 00 00 00 bf 0b"},
      // Shortest LEB128s at the sign and continuation boundaries.
      {"(func (i32.const -1) (i32.const 64) (i32.const -65) (i64.const -9223372036854775808) drop drop drop drop)",
       "01 04 01 60 00 00 03 02 01 00 0a 1b 01 19 00 41 7f 41 c0 00 41 bf 7f "
       "42 80 80 80 80 80 80 80 80 80 7f 1a 1a 1a 1a 0b"},
      {"(func (local.get 128))", "01 04 01 60 00 00 03 02 01 00 0a 07 01 05 00 20 80 01 0b"},
      // data.drop needs the data count section, which goes before the code.
      {"(memory 1) (data \"x\") (func (data.drop 0))",
       "01 04 01 60 00 00 03 02 01 00 05 03 01 00 01 0c 01 01 0a 07 01 05 00 fc 09 00 0b 0b 04 01 01 01 78"},
      {"(table 2 funcref) (func $f) (elem (i32.const 1) $f $f)",
       "01 04 01 60 00 00 03 02 01 00 04 04 01 70 00 02 09 08 01 00 41 01 0b 02 00 00 0a 04 01 02 00 0b"},
      // An empty else branch is left out; a block with two results gets an implicit type after
      // the function's own.
      {"(func (if (i32.const 0) (then) (else)) (block (result i32 i32) unreachable) drop drop)",
       "01 09 02 60 00 00 60 00 02 7f 7f 03 02 01 00 0a 0f 01 0d 00 41 00 04 40 0b 02 01 00 0b 1a 1a 0b"},
      // Locals are written as runs of one type.
      {"(func (local i32 i32) (local $x i64) (local i32))",
       "01 04 01 60 00 00 03 02 01 00 0a 0a 01 08 03 02 7f 01 7e 01 7f 0b"},
  };
  for (const ByteCase& c : cases) {
    // The joining space is added only when sections follow; otherwise the empty module would be
    // expected to end in a space.
    const std::string expected =
        c.sections.empty() ? kHeader : std::string(kHeader) + " " + c.sections;
    EXPECT_EQ(binary_hex(c.text), expected) << c.text;
  }
}

struct Equivalent {
  const char* shorthand;
  const char* expanded;
};

// Each abbreviation of the text format must encode exactly like what it stands for.
TEST(WatEncoding, AbbreviationsMatchTheirExpansion) {
  // Sizes left out are computed from the content: three bytes of inline data need one 64 KiB page,
  // hence `memory 1 1`, empty data gives `0 0`, and two inline elements give a table of `2 2`.
  // Labels become depths counted outwards from the branch, so inside $b within $a, `br $b` is 0
  // and `br $a` is 1. An omitted alignment is the access width: 2 for i64.load16_s, 4 for
  // i32.load.
  const Equivalent cases[] = {
      {"(func (result i32) (i32.add (i32.const 1) (i32.const 2)))",
       "(func (result i32) i32.const 1 i32.const 2 i32.add)"},
      {"(func (param i32) (result i32) (if (result i32) (local.get 0) (then (i32.const 1)) (else (i32.const 2))))",
       "(func (param i32) (result i32) local.get 0 if (result i32) i32.const 1 else i32.const 2 end)"},
      {"(func (block $l (loop $m (br_if $m (i32.const 0)) (br $l))))",
       "(func block $l loop $m i32.const 0 br_if $m br $l end $m end $l)"},
      {"(func $f (param $x i32) (local $y i64) (call $f (local.get $x)) (local.set $y (i64.const 0)))",
       "(func (param i32) (local i64) (call 0 (local.get 0)) (local.set 1 (i64.const 0)))"},
      {"(func (block $a (block $b (br $a) (br $b) (br_table $a $b $a (i32.const 0)))))",
       "(func (block (block (br 1) (br 0) (br_table 1 0 1 (i32.const 0)))))"},
      {"(func (block $a (block $a (br $a))))",
       "(func (block (block (br 0))))"},  // inner label shadows
      {"(func (block $a (block $b (block $a (br $b) (br $a))) (br $a)))",
       "(func (block (block (block (br 1) (br 0))) (br 0)))"},
      {"(func (export \"f\"))", "(func) (export \"f\" (func 0))"},
      {"(memory (export \"a\") (export \"b\") 1)",
       "(memory 1) (export \"a\" (memory 0)) (export \"b\" (memory 0))"},
      {"(table $t (export \"t\") 1 funcref)", "(table $t 1 funcref) (export \"t\" (table $t))"},
      {"(global $g (export \"g\") i32 (i32.const 7))",
       "(global i32 (i32.const 7)) (export \"g\" (global 0))"},
      {"(func (import \"m\" \"f\") (param i32))", "(import \"m\" \"f\" (func (param i32)))"},
      {"(func (export \"e\") (import \"m\" \"f\"))",
       "(import \"m\" \"f\" (func)) (export \"e\" (func 0))"},
      {"(global (import \"m\" \"g\") (mut i64))", "(import \"m\" \"g\" (global (mut i64)))"},
      {"(memory (import \"m\" \"mem\") 1 2)", "(import \"m\" \"mem\" (memory 1 2))"},
      {"(table (import \"m\" \"t\") 1 externref)", "(import \"m\" \"t\" (table 1 externref))"},
      {"(type (func (param i32))) (func (param i32))", "(type (func (param i32))) (func (type 0))"},
      {"(type $t (func (param i32))) (func (type $t) (param i32))",
       "(type (func (param i32))) (func (type 0))"},
      {"(memory (data \"ab\" \"c\"))", "(memory 1 1) (data (memory 0) (i32.const 0) \"abc\")"},
      {"(memory (data))", "(memory 0 0) (data (i32.const 0))"},
      {"(func $f) (table funcref (elem $f $f))",
       "(func) (table 2 2 funcref) (elem (table 0) (i32.const 0) func 0 0)"},
      {"(func $f) (table funcref (elem (ref.func $f) (ref.null func)))",
       "(func) (table 2 2 funcref) (elem (table 0) (offset i32.const 0) funcref (item ref.func 0) (item ref.null func))"},
      {"(memory 1) (data (offset (i32.const 0)) \"a\")", "(memory 1) (data (i32.const 0) \"a\")"},
      {"(table 1 funcref) (func $f) (elem (i32.const 0) $f)",
       "(table 1 funcref) (func) (elem (table 0) (offset (i32.const 0)) func 0)"},
      {"(table 1 funcref) (func (drop (table.size)))",
       "(table 1 funcref) (func (drop (table.size 0)))"},
      {"(table 1 funcref) (elem func) (func (table.init 0 (i32.const 0) (i32.const 0) (i32.const 0)) (table.copy (i32.const 0) (i32.const 0) (i32.const 0)))",
       "(table 1 funcref) (elem func) (func (table.init 0 0 (i32.const 0) (i32.const 0) (i32.const 0)) (table.copy 0 0 (i32.const 0) (i32.const 0) (i32.const 0)))"},
      {"(type (func)) (table 1 funcref) (func (call_indirect (type 0) (i32.const 0)))",
       "(type (func)) (table 1 funcref) (func (call_indirect 0 (type 0) (i32.const 0)))"},
      {"(memory 1) (func (drop (i64.load16_s (i32.const 0))) (drop (i32.load offset=0 (i32.const 0))))",
       "(memory 1) (func (drop (i64.load16_s align=2 (i32.const 0))) (drop (i32.load align=4 (i32.const 0))))"},
      {"(func) (memory 1)", "(module (func) (memory 1))"},
      {"(module (; a (; nested ;) ;) (func ;; line\n))", "(module (func))"},
      {"(memory 1) (data (i32.const 0) \"\\41\\u{42}\\u{1F600}\\t\\n\\r\\\"\\'\\\\\")",
       "(memory 1) (data (i32.const 0) \"AB\\f0\\9f\\98\\80\\09\\0a\\0d\\22\\27\\5c\")"},
      {"(func (select (result i32) (i32.const 1) (i32.const 2) (i32.const 0)) drop)",
       "(func i32.const 1 i32.const 2 i32.const 0 select (result i32) drop)"},
      {"(func (i32.const 0) (block (type 0) (param i32) (drop))) (type (func (param i32)))",
       "(type (func (param i32))) (func i32.const 0 block (type 0) drop end)"},
  };
  for (const Equivalent& c : cases) {
    EXPECT_EQ(binary_hex(c.shorthand), binary_hex(c.expanded))
        << c.shorthand << "\n  vs " << c.expanded;
    // If both texts were refused with the same message, the comparison above would hold, so the
    // shorthand must also be shown to have encoded.
    EXPECT_EQ(binary_hex(c.shorthand).find("error"), std::string::npos) << c.shorthand;
  }
}

// Inline type uses take the first matching type, explicit ones included, and append a new type
// in the order they are met when none matches.
TEST(WatEncoding, ImplicitTypesAppendInOrder) {
  // Explicit types are numbered before any implicit one, so the empty `(type (func))` is index 0
  // although a function stands ahead of it. The first function then appends type 1, the second
  // appends 2 for itself and 3 for its block, and the third finds type 1 again and appends only 4,
  // for its call_indirect.
  const auto bytes = wat_to_binary(
      "(func (param i32))"
      "(type (func))"
      "(func (result i64) (block (param i32) (result i64) unreachable))"
      "(func (param i32) (call_indirect (param f32) (i32.const 0)))"
      "(table 1 funcref)");
  ASSERT_TRUE(bytes) << bytes.error().message;
  const auto m = decode_module(*bytes);
  ASSERT_TRUE(m) << m.error().message;
  // Order matters here, since the vectors are compared element by element. The five entries are
  // types 0 to 4 as traced above, with the parameters first and the results second.
  const std::vector<FuncType> types = {
      {{}, {}},
      {{ValType::I32}, {}},
      {{}, {ValType::I64}},
      {{ValType::I32}, {ValType::I64}},
      {{ValType::F32}, {}},
  };
  EXPECT_EQ(m->types, types);
  // Has to be an ASSERT: the lines below index functions 0 to 2.
  ASSERT_EQ(m->functions.size(), 3u);
  EXPECT_EQ(m->functions[0].type_index, 1u);
  EXPECT_EQ(m->functions[1].type_index, 2u);
  EXPECT_EQ(m->functions[2].type_index, 1u);
  // The block's type and call_indirect's type are indices 3 and 4.
  EXPECT_EQ(m->functions[1].body, (std::vector<uint8_t>{0x02, 0x03, 0x00, 0x0B, 0x0B}));
  // The bytes are 41 00 for i32.const 0, 11 for call_indirect, then type 4 and table 0, and 0B for
  // the end. The type index comes before the table index in the binary, whereas the text form
  // writes the table first.
  EXPECT_EQ(m->functions[2].body, (std::vector<uint8_t>{0x41, 0x00, 0x11, 0x04, 0x00, 0x0B}));
}

// A function list is a funcref segment even in a table of another type (which the validator then
// refuses); the functions must not be lost on the way.
TEST(WatEncoding, InlineTableSegmentKeepsItsFunctions) {
  const auto bytes = wat_to_binary("(func) (table externref (elem 0 0))");
  ASSERT_TRUE(bytes) << bytes.error().message;
  const auto m = decode_module(*bytes);
  ASSERT_TRUE(m) << m.error().message;
  // Stops the test if the segment was dropped, before elements[0] is read.
  ASSERT_EQ(m->elements.size(), 1u);
  EXPECT_EQ(m->elements[0].type, ValType::FuncRef);
  // Both mentions of function 0 count; repeated entries are not merged.
  EXPECT_EQ(m->elements[0].items.size(), 2u);
  // The table's own type stays externref although the segment is funcref, and its limits come from
  // the number of items, two as minimum and maximum.
  EXPECT_EQ(m->tables.at(0), (TableType{ValType::ExternRef, Limits{2, 2}}));
}

TEST(WatEncoding, NamesAreUtf8AndDataIsBytes) {
  EXPECT_TRUE(wat_to_binary("(func (export \"\\u{e9}t\\u{e9}\"))"));
  EXPECT_TRUE(wat_to_binary("(func (export \"\xc3\xa9t\xc3\xa9\"))"));
  // Data strings may hold arbitrary bytes when these are written as escapes, so ff and fe pass
  // here although they are not valid UTF-8.
  EXPECT_TRUE(wat_to_binary("(memory 1) (data (i32.const 0) \"\\ff\\fe\\00\")"));
  EXPECT_TRUE(wat_to_binary(";; \xe2\x82\xac\n(; \xf0\x9f\x98\x80 ;)"));
  // A name must be UTF-8 after its escapes are resolved, and the source text must be UTF-8 as
  // written, comments included. That is why a raw ff byte in a data string fails where the escape
  // \ff passes. The sequence ed a0 80 would encode the surrogate D800, and c0 af is an overlong
  // form of a slash; neither is legal UTF-8.
  for (const char* bad :
       {"(func (export \"\\ff\"))", "(import \"\\c3\" \"x\" (func))",
        "(import \"m\" \"\\ed\\a0\\80\" (func))", "(memory 1) (data (i32.const 0) \"\xff\")",
        ";; \xc3\n", "(; \x80 ;)", "(func (export \"\xc0\xaf\"))"}) {
    const auto r = wat_to_binary(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("malformed UTF-8"), std::string::npos) << r.error().message;
  }
}

struct ErrorCase {
  std::string text;
  // Matched as a substring, so the "line N:M:" prefix and any further wording may vary without
  // breaking the case.
  const char* message;  // a part of the error text
};

// Every text is refused, with an error that contains the given part.
void expect_refused(const ErrorCase* begin, const ErrorCase* end) {
  // A text that is wrongly accepted ends the walk through the table, as there is no error to
  // inspect; a wrong message is recorded and the next case still runs.
  for (const ErrorCase* c = begin; c != end; ++c) {
    const auto r = wat_to_binary(c->text);
    ASSERT_FALSE(r) << c->text;
    EXPECT_NE(r.error().message.find(c->message), std::string::npos)
        << c->text << "\n  gave: " << r.error().message;
  }
}

TEST(WatErrors, RefusesMalformedText) {
  // Some rows differ from legal text by a detail. Parameters and locals share one set of names,
  // but functions have their own, so `$f` clashes between param and local and not with the
  // function's name. An inline import counts as an import and may not follow a definition either.
  // `offset=` must come before `align=`. Tokens need a separator, so `i32.const0` is read as a
  // single unknown operator. Indices and memory offsets end at 2^32 - 1, which makes 4294967296
  // the first value refused.
  const ErrorCase cases[] = {
      {"(func (local $x i32) (local $x i64))", "duplicate local $x"},
      {"(func $f (param $f i32) (local $f i32))", "duplicate local $f"},
      {"(import \"m\" \"f\" (func (param $x i32) (param $x i64)))", "duplicate local $x"},
      {"(func $f) (func $f)", "duplicate function $f"},
      {"(global $g (import \"m\" \"g\") i32) (global $g i32 (i32.const 0))", "duplicate global $g"},
      {"(type $t (func)) (type $t (func))", "duplicate type $t"},
      {"(memory 1) (data $d \"\") (data $d \"\")", "duplicate data segment $d"},
      {"(func (call $g))", "unknown function $g"},
      {"(func (local.get $x))", "unknown local $x"},
      {"(func (block $l) (br $l))", "unknown label $l"},
      {"(func (global.get $g))", "unknown global $g"},
      {"(func (type $t))", "unknown type $t"},
      {"(elem func $f)", "unknown function $f"},
      {"(type $t (func (param i32))) (func (type $t) (param i64))", "inline function type"},
      {"(type $t (func)) (func (type $t) (result i32) (i32.const 0))", "inline function type"},
      {"(type (func)) (func (block (type 0) (param i32)))", "inline function type"},
      {"(func) (import \"m\" \"n\" (func))", "import after function"},
      {"(memory 1) (import \"m\" \"n\" (table 1 funcref))", "import after memory"},
      {"(global i32 (i32.const 0)) (func (import \"m\" \"n\"))", "import after global"},
      {"(func i32.foo)", "unknown operator \"i32.foo\""},
      {"(func (get_local 0))", "unknown operator"},
      {"(func (i32.const 0x100000000) drop)", "constant out of range"},
      {"(func (i64.const -9223372036854775809) drop)", "constant out of range"},
      {"(func (f32.const 0x1p128) drop)", "constant out of range"},
      {"(func (f64.const nan:0x0) drop)", "constant out of range"},
      {"(func (i32.const 1.5) drop)", "unexpected token \"1.5\""},
      {"(memory 0x1_0000_0000)", "constant out of range"},
      {"(func (local.get 4294967296))", "index out of range"},
      {"(func $f) (start $f) (start $f)", "multiple start sections"},
      {"(func block $a end $b)", "mismatching label $b"},
      {"(func block end $b)", "mismatching label $b"},
      {"(func (i32.const 0) if $a else $b end)", "mismatching label $b"},
      {"(memory 1) (func (drop (i32.load align=3 (i32.const 0))))", "power of two"},
      {"(memory 1) (func (drop (i32.load align=0 (i32.const 0))))", "power of two"},
      {"(memory 1) (func (drop (i32.load offset=4294967296 (i32.const 0))))",
       "offset out of range"},
      {"(memory 1) (func (drop (i32.load align=4 offset=0 (i32.const 0))))",
       "unexpected token \"offset=0\""},
      {"(func (block (param $x i32)))", "unexpected parameter name $x"},
      {"(type (func)) (table 1 funcref) (func (call_indirect (param $x i32) (i32.const 0)))",
       "unexpected parameter name $x"},
      {"(func (result i32) (param i32))", "unknown operator \"param\""},
      {"(func block)", "unexpected token \")\", expected \"end\""},
      {"(func (block) end)", "unexpected token \"end\""},
      {"(func (i32.const 0) (if (then) (i32.const 0)))", "unexpected token"},
      {"(func (if (i32.const 0)))", "unexpected token \")\""},
      {"(func (i32.add i32.const 1))", "unexpected token \"i32.const\""},
      {"(func (br_table))", "unexpected token"},
      {"(func (select (result i32) i32))", "unexpected token"},
      {"(table 1 funcref) (func (table.copy 0))", "unexpected token"},
      {"(func (ref.null any))", "unexpected token \"any\""},
      {"(elem)", "unexpected token \")\""},
      {"(table 1 funcref) (elem (table 0) (i32.const 0) 0)", "unexpected token \"0\""},
      {"(memory 1) (data (memory 0) \"a\")", "unexpected token"},
      {"(func) (export \"f\" (func 0) (func 0))", "unexpected token"},
      {"(import \"m\" (func))", "unexpected token"},
      {"(module (func)) (func)", "after the module"},
      {"(module binary \"\\00asm\\01\\00\\00\\00\")", "unexpected token \"binary\""},
      {"(func) (module)", "expected a module field"},
      {"(@custom \"a\" \"b\")", "unexpected token"},  // annotations are not part of the language
      {"(func (nop)", "unbalanced parentheses"},
      {"(module (func)", "unclosed module"},
      {"(func))", "unexpected token \")\""},
      {"(func $)", "unknown operator \"$\""},
      {"(func nop(nop)x)", "unknown operator \"x\""},
      {"(data $d\"a\")", "unexpected token"},
      {"(data \"a\"\"b\")", "unexpected token"},
      {"(func (i32.const0))", "unknown operator \"i32.const0\""},
      {"(func nop,)", "unexpected token \"nop,\""},
      {"(data \"\\u{D800}\")", "malformed unicode escape"},
      {"(data \"\\u{110000}\")", "malformed unicode escape"},
      {"(data \"\\u{}\")", "malformed unicode escape"},
      {"(data \"\\x\")", "unknown escape"},
      {"(data \"\\0\")", "unknown escape"},
      {"(data \"a\tb\")", "control character"},
      {"(data \"abc)", "unterminated string"},
      {"(; (; ;)", "unclosed block comment"},
      {"(func \x01)", "unexpected character"},
      {"(func \xc3\xa9)", "outside a string or comment"},
  };
  expect_refused(std::begin(cases), std::end(cases));
}

TEST(WatErrors, SaysWhereTheErrorIs) {
  const auto r = wat_to_binary("(module\n  (func\n    i32.bogus))");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "line 3:5: unknown operator \"i32.bogus\"");
}

TEST(WatErrors, RefusesSwitchedOffFeaturesByName) {
  // These constructs get an error that names the feature instead of a generic "unknown operator"
  // or "unexpected token". An explicit memory index is refused even when it is 0, as the
  // memory.copy row shows, whereas table.copy accepts its two indices.
  const ErrorCase cases[] = {
      {"(func (param v128))", "v128 is not supported"},
      {"(global v128 (v128.const i64x2 0 0))", "v128 is not supported"},
      {"(func (drop (v128.const i32x4 0 0 0 0)))", "vector instructions are not supported"},
      {"(func (drop (i8x16.splat (i32.const 0))))", "vector instructions are not supported"},
      {"(memory 1 2 shared)", "shared memories are not supported"},
      {"(import \"m\" \"mem\" (memory 1 2 shared))", "shared memories are not supported"},
      {"(memory i64 1)", "64-bit memories"},
      {"(memory 1) (func (drop (i32.atomic.load (i32.const 0))))",
       "atomic instructions are not supported"},
      {"(func atomic.fence)", "atomic instructions are not supported"},
      {"(memory 1) (func (drop (memory.size 1)))", "multiple memories are not supported"},
      {"(memory 1) (func (drop (i32.load 1 (i32.const 0))))",
       "multiple memories are not supported"},
      {"(memory 1) (func (memory.copy 0 0 (i32.const 0) (i32.const 0) (i32.const 0)))",
       "multiple memories are not supported"},
      {"(func $f (return_call $f))", "tail calls are not supported"},
      {"(func try end)", "exception handling is not supported"},
      {"(func (throw 0))", "exception handling is not supported"},
      {"(tag $e)", "exception handling is not supported"},
      {"(import \"m\" \"e\" (tag))", "exception handling is not supported"},
      {"(func (param (ref null func)))", "typed function references are not supported"},
      {"(func (call_ref 0 (ref.null func)))", "not supported"},
      {"(type (struct))", "garbage-collected types are not supported"},
      {"(rec (type (func)))", "garbage-collected types are not supported"},
      {"(func (drop (struct.new 0)))", "not supported"},
  };
  expect_refused(std::begin(cases), std::end(cases));
}

std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  // The final size is known, so one allocation replaces repeated growth; the tests below build
  // strings of several million bytes.
  s.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Nesting costs heap, never native stack: a million levels either parse or fail as values.
TEST(WatLimits, DeepNestingDoesNotExhaustTheStack) {
  constexpr size_t kDepth = 1'000'000;
  // The first four inputs never close what they open, so they must be refused, but only after the
  // parser has gone through great depth. Returning an error is the whole check, and the message is
  // left open.
  EXPECT_FALSE(wat_to_binary(repeat("(", kDepth)));
  EXPECT_FALSE(wat_to_binary("(module " + repeat("(", kDepth)));
  EXPECT_FALSE(wat_to_binary("(func " + repeat("(block ", kDepth)));
  EXPECT_FALSE(wat_to_binary(repeat("(;", kDepth)));
  // Block comments nest, so each opener needs its own closer: the million `;)` bring the depth
  // back to zero, and what remains is an empty module, which is accepted.
  EXPECT_TRUE(wat_to_binary(repeat("(;", kDepth) + repeat(";)", kDepth)));

  // Folded form, in which the closing parenthesis stands for the block's `end`. The unfolded
  // spelling of the same nesting is tried further down, since it is closed by keywords and not by
  // parentheses.
  const auto blocks =
      wat_to_binary("(func " + repeat("(block ", kDepth) + repeat(")", kDepth) + ")");
  ASSERT_TRUE(blocks) << blocks.error().message;
  // A folded operator is written after its operands, so all the i32.eqz are still pending when the
  // innermost constant is reached, and they are emitted as the parentheses close.
  const auto operands = wat_to_binary("(func (result i32) " + repeat("(i32.eqz ", kDepth) +
                                      "(i32.const 0)" + repeat(")", kDepth) + ")");
  ASSERT_TRUE(operands) << operands.error().message;
  const auto plain =
      wat_to_binary("(func " + repeat("block ", kDepth) + repeat("end ", kDepth) + ")");
  ASSERT_TRUE(plain) << plain.error().message;
  // Code section: 2 bytes per block (opcode, empty type) and 1 per end, plus the final end.
  const auto m = decode_module(*plain);
  ASSERT_TRUE(m) << m.error().message;
  // That makes 3,000,001 bytes. The count of local declarations is not part of `body`; if it were,
  // the size would be one more.
  EXPECT_EQ(m->functions.at(0).body.size(), 3 * kDepth + 1);
}

}  // namespace
}  // namespace orvane::wasm
