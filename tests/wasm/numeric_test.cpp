// Numeric instruction semantics, checked against values worked out by hand from the IEEE formats
// and the two's-complement encodings (written as hexadecimal float literals and bit patterns).

#include "wasm/numeric.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "wasm/trap.h"

namespace orvane::wasm::numeric {
namespace {

// Hides a value from the optimiser so the operation under test runs as the interpreter would run
// it, not as a compile-time fold.
template <class T>
T opaque(T value) {
  // The store to and the load from a volatile object must really happen, so the compiler cannot
  // assume that the value read back is the constant passed in. Without this, a call on literals
  // could be folded while building, and the test would check the compiler's arithmetic instead of
  // the machine's.
  volatile T copy = value;
  return copy;
}

// Operands and results travel through these tests as integer bit patterns, since comparing floats
// would treat -0 and +0 as equal and a NaN as unequal to itself. For example, f32(1.0f) is
// 0x3f800000.
constexpr uint32_t f32(float x) { return std::bit_cast<uint32_t>(x); }
// The 64-bit counterpart: f64(1.0) is 0x3ff0000000000000, and f64(-0.0) differs from f64(0.0) in
// the top bit alone.
constexpr uint64_t f64(double x) { return std::bit_cast<uint64_t>(x); }

// An infinity has every exponent bit set and a zero fraction; any non-zero fraction under the same
// exponent is a NaN instead.
constexpr uint32_t kInfF32 = 0x7f800000u;
constexpr uint32_t kMinusInfF32 = 0xff800000u;
// Just the sign bit, so the constant also works as a sign mask, which is how the NaN loop further
// down uses it.
constexpr uint32_t kMinusZeroF32 = 0x80000000u;
constexpr uint64_t kInfF64 = 0x7ff0000000000000u;
constexpr uint64_t kMinusInfF64 = 0xfff0000000000000u;
constexpr uint64_t kMinusZeroF64 = 0x8000000000000000u;
// NaNs with payloads and either sign, signalling and quiet: none of them may survive arithmetic.
constexpr uint32_t kSignallingNanF32 = 0x7fa00001u;
// The sign bit and the quiet bit (bit 22) are set and the rest of the fraction is 0x12345, so a
// lost sign and a lost payload each show up in the result.
constexpr uint32_t kNegativeQuietNanF32 = 0xffc12345u;
// Bit 51, the quiet bit, is clear while bits 50 and 0 are set. The fraction is therefore non-zero,
// which makes this a signalling NaN and not an infinity.
constexpr uint64_t kSignallingNanF64 = 0x7ff4000000000001u;
constexpr uint64_t kNegativeQuietNanF64 = 0xfff8000000012345u;

// Reduces a result to one string, so a trap and a value can be compared with a single equality and
// a failure reads clearly. The "trap" and "value" prefixes keep the two kinds from matching.
// Values print as unsigned decimal, so an i32 result of -3 appears as 4294967293.
template <class T>
std::string describe(const Checked<T>& r) {
  // The error may be read only when there is no value, and the value only when there is one, so
  // this return has to come before the dereference below.
  if (!r) return "trap \"" + std::string(trap_message(r.error())) + "\"";
  return "value " + std::to_string(*r);
}

// Both arguments take part in deducing T, so a caller must pass two Checked objects, not a bare
// integer. The case tables meet this by declaring their expected field as Checked.
template <class T>
void expect_checked(const Checked<T>& actual, const Checked<T>& expected, const char* what) {
  // EXPECT is not fatal, so one failing row still lets the remaining rows of its table run.
  EXPECT_EQ(describe(actual), describe(expected)) << what;
}

// Pins each message character for character, so any rewording fails here. The texts also matter to
// the other tests, because describe() tells one trap from another by message alone.
TEST(Trap, MessagesAreTheEngineTexts) {
  const struct {
    Trap trap;
    const char* text;
  } cases[] = {
      {Trap::StackExhausted, "call stack exhausted"},
      {Trap::MemoryOutOfBounds, "out of bounds memory access"},
      {Trap::TableOutOfBounds, "undefined element: out of bounds table access"},
      {Trap::UninitializedElement, "uninitialized element"},
      {Trap::IndirectCallTypeMismatch, "indirect call type mismatch"},
      {Trap::IntegerOverflow, "integer overflow"},
      {Trap::IntegerDivideByZero, "integer divide by zero"},
      {Trap::InvalidConversion, "invalid conversion to integer"},
      {Trap::Unreachable, "wasm `unreachable` instruction executed"},
      {Trap::OutOfFuel, "all fuel consumed by WebAssembly"},
  };
  // Each row is checked independently, so a single changed message does not hide another.
  for (const auto& c : cases) EXPECT_EQ(trap_message(c.trap), c.text);
}

// ---- integers ----

template <class T>
struct DivisionCase {
  // Streamed into the failure message; it is the only thing that tells which row of a table
  // failed.
  const char* name;
  // Signed and unsigned operations share this pointer type, because operands are raw unsigned bits
  // and the signedness lies in the function chosen.
  Checked<T> (*op)(T, T);
  T a;
  T b;
  // A Checked type lets a row give either a plain integer, which converts to a value, or one of
  // the std::unexpected constants below, which converts to a trap.
  Checked<T> expected;
};

// These hold only the error and no value type, so the same constant converts to a Checked of 32 or
// of 64 bits and serves every table.
const auto kDivByZero = std::unexpected(Trap::IntegerDivideByZero);
const auto kOverflow = std::unexpected(Trap::IntegerOverflow);
const auto kInvalid = std::unexpected(Trap::InvalidConversion);

// Signed operands are written as their two's-complement bits: uint32_t(-7) is 0xfffffff9. Quotient
// and remainder rows fit together, as in -7 = 2 * -3 + -1. MIN / -1 would be 2^31, which i32
// cannot hold, so it traps, yet the remainder of the same pair is 0 and must not trap. MIN rem 3
// is -2, because 3 * -715827882 is -2147483646.
TEST(NumericInteger, DivisionAndRemainderI32) {
  const DivisionCase<uint32_t> cases[] = {
      {"div_s truncates toward zero", i32_div_s, uint32_t(-7), 2, uint32_t(-3)},
      {"div_s negative divisor", i32_div_s, 7, uint32_t(-2), uint32_t(-3)},
      {"div_s both negative", i32_div_s, uint32_t(-7), uint32_t(-2), 3u},
      {"div_s MIN / -1", i32_div_s, 0x80000000u, 0xffffffffu, kOverflow},
      {"div_s MIN / 1", i32_div_s, 0x80000000u, 1, 0x80000000u},
      {"div_s MIN / 2", i32_div_s, 0x80000000u, 2, 0xc0000000u},
      {"div_s by zero", i32_div_s, 1, 0, kDivByZero},
      {"div_s 0 / 0 is division by zero, not overflow", i32_div_s, 0, 0, kDivByZero},
      {"div_u treats bits as unsigned", i32_div_u, 0xffffffffu, 2, 0x7fffffffu},
      {"div_u MIN / -1", i32_div_u, 0x80000000u, 0xffffffffu, 0u},
      {"div_u by zero", i32_div_u, 0x80000000u, 0, kDivByZero},
      {"rem_s takes the dividend's sign", i32_rem_s, uint32_t(-7), 2, uint32_t(-1)},
      {"rem_s negative divisor", i32_rem_s, 7, uint32_t(-2), 1u},
      {"rem_s MIN rem -1 is 0", i32_rem_s, 0x80000000u, 0xffffffffu, 0u},
      {"rem_s MIN rem 3", i32_rem_s, 0x80000000u, 3, uint32_t(-2)},
      {"rem_s by zero", i32_rem_s, 5, 0, kDivByZero},
      {"rem_u MIN rem -1", i32_rem_u, 0x80000000u, 0xffffffffu, 0x80000000u},
      {"rem_u smaller dividend", i32_rem_u, 5, 7, 5u},
      {"rem_u by zero", i32_rem_u, 0, 0, kDivByZero},
  };
  // Both operands are hidden, since a divisor known while building could let the zero and overflow
  // checks be resolved in advance.
  for (const auto& c : cases) expect_checked(c.op(opaque(c.a), opaque(c.b)), c.expected, c.name);
}

// Repeats the 32-bit edges at full width, where a step done in 32 bits would give a different
// answer. MIN / 3 unsigned is 0x2aaaaaaaaaaaaaaa, because three times that is 0x7ffffffffffffffe,
// leaving remainder 2.
TEST(NumericInteger, DivisionAndRemainderI64) {
  constexpr uint64_t kMin = 0x8000000000000000u;
  // The zero is made 64 bits wide before it is complemented; ~0u would widen to
  // 0x00000000ffffffff, which is not -1 in 64 bits.
  constexpr uint64_t kMinusOne = ~uint64_t{0};
  const DivisionCase<uint64_t> cases[] = {
      {"div_s truncates toward zero", i64_div_s, uint64_t(-7), 2, uint64_t(-3)},
      {"div_s MIN / -1", i64_div_s, kMin, kMinusOne, kOverflow},
      {"div_s MIN / 2", i64_div_s, kMin, 2, 0xc000000000000000u},
      {"div_s by zero", i64_div_s, kMin, 0, kDivByZero},
      {"div_u MIN / 3", i64_div_u, kMin, 3, 0x2aaaaaaaaaaaaaaau},
      {"div_u MIN / -1", i64_div_u, kMin, kMinusOne, 0u},
      {"div_u by zero", i64_div_u, 1, 0, kDivByZero},
      {"rem_s MIN rem -1 is 0", i64_rem_s, kMin, kMinusOne, 0u},
      {"rem_s MIN rem 3", i64_rem_s, kMin, 3, uint64_t(-2)},
      {"rem_s by zero", i64_rem_s, kMin, 0, kDivByZero},
      {"rem_u MIN rem -1", i64_rem_u, kMin, kMinusOne, kMin},
      {"rem_u by zero", i64_rem_u, 0, 0, kDivByZero},
  };
  for (const auto& c : cases) expect_checked(c.op(opaque(c.a), opaque(c.b)), c.expected, c.name);
}

// Out defaults to In, as arithmetic keeps its operand type. Comparisons of 64-bit operands name
// uint32_t for Out, because their result is an i32.
template <class In, class Out = In>
struct BinaryCase {
  const char* name;
  Out (*op)(In, In);
  In a;
  In b;
  Out expected;
};

// Taking the table by reference to an array deduces In, Out and the row count together, so a row
// can be added without updating a size anywhere.
template <class In, class Out, size_t N>
void run_binary(const BinaryCase<In, Out> (&cases)[N]) {
  for (const auto& c : cases) {
    // The assertion prints the two results in decimal, so the operands are appended in hex, where
    // sign bits, exponents and NaN payloads can be read directly.
    EXPECT_EQ(c.op(opaque(c.a), opaque(c.b)), c.expected)
        << c.name << std::hex << " a=0x" << c.a << " b=0x" << c.b;
  }
}

// Used for conversions, where In and Out describe different formats even when both are the same
// integer type: uint32_t may be an i32 on one side and the bits of an f32 on the other.
template <class In, class Out>
struct UnaryCase {
  const char* name;
  Out (*op)(In);
  In a;
  Out expected;
};

// Does for one operand what run_binary does for two, including the deduced row count and the hex
// operand in the message.
template <class In, class Out, size_t N>
void run_unary(const UnaryCase<In, Out> (&cases)[N]) {
  for (const auto& c : cases)
    EXPECT_EQ(c.op(opaque(c.a)), c.expected) << c.name << std::hex << " a=0x" << c.a;
}

// A count is taken modulo the operand width, while a C++ shift by the width or more is undefined,
// so the count has to be reduced before shifting. 33 mod 32 is 1, and 0xffffffff mod 32 is 31. A
// count of 0xfffffffc becomes 28, and rotating right by 28 equals rotating left by 4, hence
// 0xabcd1234 gives 0xbcd1234a.
TEST(NumericInteger, ShiftAndRotateCountsWrapAtTheWidth) {
  const BinaryCase<uint32_t> cases32[] = {
      {"shl 31", i32_shl, 1, 31, 0x80000000u},
      {"shl 32 is shl 0", i32_shl, 1, 32, 1},
      {"shl 33 is shl 1", i32_shl, 1, 33, 2},
      {"shl -1 is shl 31", i32_shl, 1, 0xffffffffu, 0x80000000u},
      {"shr_s keeps the sign", i32_shr_s, 0x80000000u, 31, 0xffffffffu},
      {"shr_s 32 is shr_s 0", i32_shr_s, 0x80000000u, 32, 0x80000000u},
      {"shr_s of a positive value", i32_shr_s, 0x7fffffffu, 30, 1},
      {"shr_u fills with zeros", i32_shr_u, 0x80000000u, 63, 1},
      {"shr_u 32 is shr_u 0", i32_shr_u, 0xdeadbeefu, 32, 0xdeadbeefu},
      {"rotl moves the top bit round", i32_rotl, 0x80000001u, 1, 3},
      {"rotl 32 is identity", i32_rotl, 0xabcd1234u, 32, 0xabcd1234u},
      {"rotl 36 is rotl 4", i32_rotl, 0xabcd1234u, 36, 0xbcd1234au},
      {"rotr 1", i32_rotr, 1, 1, 0x80000000u},
      {"rotr -4 is rotr 28", i32_rotr, 0xabcd1234u, 0xfffffffcu, 0xbcd1234au},
  };
  run_binary(cases32);
  // Here the count wraps at 64, so 32 is an ordinary count and gives 0x100000000; wrapping at 32
  // would return 1. The count is itself 64 bits wide: 2^63 - 1 mod 64 is 63, and rotating 1 right
  // by 63 places it at bit 1.
  const BinaryCase<uint64_t> cases64[] = {
      {"shl 63", i64_shl, 1, 63, 0x8000000000000000u},
      {"shl 64 is shl 0", i64_shl, 1, 64, 1},
      {"shl 32 stays in 64 bits", i64_shl, 1, 32, 0x100000000u},
      {"shr_s -1 is shr_s 63", i64_shr_s, 0x8000000000000000u, ~uint64_t{0}, ~uint64_t{0}},
      {"shr_u 68 is shr_u 4", i64_shr_u, ~uint64_t{0}, 68, 0x0fffffffffffffffu},
      {"rotl 65 is rotl 1", i64_rotl, 0x8000000000000001u, 65, 3},
      {"rotr 2^63-1 is rotr 63", i64_rotr, 1, 0x7fffffffffffffffu, 2},
  };
  run_binary(cases64);
}

// Most inputs are pairs that the signed and unsigned forms order differently, so a swapped
// signedness changes the answer. 0xffffffff is -1 for le_s and therefore at most 0, but for le_u
// it is the largest value. The equal pairs separate le and ge from lt and gt.
TEST(NumericInteger, ComparisonsDistinguishSignedFromUnsigned) {
  // 0x80000000 is the smallest signed and a large unsigned value.
  const BinaryCase<uint32_t> cases32[] = {
      {"lt_s", i32_lt_s, 0x80000000u, 0, 1},
      {"lt_u", i32_lt_u, 0x80000000u, 0, 0},
      {"gt_s", i32_gt_s, 0x80000000u, 0, 0},
      {"gt_u", i32_gt_u, 0x80000000u, 0, 1},
      {"le_s", i32_le_s, 0xffffffffu, 0, 1},
      {"le_u", i32_le_u, 0xffffffffu, 0, 0},
      {"ge_s", i32_ge_s, 0x7fffffffu, 0x80000000u, 1},
      {"ge_u", i32_ge_u, 0x7fffffffu, 0x80000000u, 0},
      {"le_s equal", i32_le_s, 5, 5, 1},
      {"ge_u equal", i32_ge_u, 5, 5, 1},
      {"eq", i32_eq, 0x80000000u, 0x80000000u, 1},
      {"ne", i32_ne, 1, 2, 1},
  };
  run_binary(cases32);
  // The second template argument is needed because a comparison of i64 operands yields an i32 of 0
  // or 1. 0x100000001 and 1 share their low half, so eq and ne catch a comparison cut to 32 bits.
  const BinaryCase<uint64_t, uint32_t> cases64[] = {
      {"lt_s", i64_lt_s, 0x8000000000000000u, 0, 1},
      {"lt_u", i64_lt_u, 0x8000000000000000u, 0, 0},
      {"gt_s", i64_gt_s, 0, ~uint64_t{0}, 1},
      {"gt_u", i64_gt_u, 0, ~uint64_t{0}, 0},
      {"le_s", i64_le_s, 0x7fffffffffffffffu, 0x8000000000000000u, 0},
      {"ge_s", i64_ge_s, 0x7fffffffffffffffu, 0x8000000000000000u, 1},
      {"eq compares all 64 bits", i64_eq, 0x100000001u, 1, 0},
      {"ne", i64_ne, 0x100000001u, 1, 1},
  };
  run_binary(cases64);
  // The low half of this operand is zero, so a test for zero made on 32 bits would wrongly answer
  // 1. The explicit uint64_t also fixes the type opaque() deduces.
  EXPECT_EQ(i64_eqz(opaque(uint64_t{0x100000000u})), 0u);
  EXPECT_EQ(i64_eqz(opaque(uint64_t{0})), 1u);
  EXPECT_EQ(i32_eqz(opaque(0u)), 1u);
}

// Results are taken modulo 2^32 or 2^64 and never trap, unlike division. MIN * -1 is 2^31, whose
// low 32 bits are MIN again, and 0x10000 * 0x10000 is 2^32, whose low 32 bits are 0. Signed C++
// arithmetic would be undefined on such overflows, so the operations work on unsigned types.
TEST(NumericInteger, WrappingArithmetic) {
  const BinaryCase<uint32_t> cases32[] = {
      {"add wraps", i32_add, 0x7fffffffu, 1, 0x80000000u},
      {"sub wraps", i32_sub, 0, 1, 0xffffffffu},
      {"mul wraps", i32_mul, 0x10000u, 0x10000u, 0},
      {"mul MIN * -1", i32_mul, 0x80000000u, 0xffffffffu, 0x80000000u},
      {"mul keeps the low half", i32_mul, 0x01234567u, 0x76543210u, 0x358e7470u},
  };
  run_binary(cases32);
  // The long multiplication mixes both halves of each operand, so losing a cross product between a
  // high and a low half would change the upper part of the expected value.
  const BinaryCase<uint64_t> cases64[] = {
      {"add wraps", i64_add, ~uint64_t{0}, 2, 1},
      {"mul MIN * -1", i64_mul, 0x8000000000000000u, ~uint64_t{0}, 0x8000000000000000u},
      {"mul keeps the low half", i64_mul, 0x0123456789abcdefu, 0xfedcba9876543210u,
       0x2236d88fe5618cf0u},
  };
  run_binary(cases64);
}

// For zero, both clz and ctz must give the full width, 32 or 64, since there is no set bit to
// find. Other rows follow from bit positions: 0x00008000 has only bit 15 set, so clz is 31 - 15 =
// 16 and ctz is 15. 0xaaaaaaaa has bit 31 set and bit 0 clear, giving 0 and 1.
TEST(NumericInteger, BitCounts) {
  const struct {
    uint32_t a, clz, ctz, popcnt;
  } cases32[] = {
      {0, 32, 32, 0},           {1, 31, 0, 1},
      {0x80000000u, 0, 31, 1},  {0xffffffffu, 0, 0, 32},
      {0x00008000u, 16, 15, 1}, {0xaaaaaaaau, 0, 1, 16},
  };
  for (const auto& c : cases32) {
    EXPECT_EQ(i32_clz(opaque(c.a)), c.clz) << std::hex << c.a;
    EXPECT_EQ(i32_ctz(opaque(c.a)), c.ctz) << std::hex << c.a;
    EXPECT_EQ(i32_popcnt(opaque(c.a)), c.popcnt) << std::hex << c.a;
  }
  // The counts are declared as uint64_t like the operand, so they compare with the 64-bit results
  // without mixing widths. Bit 47 alone gives clz 63 - 47 = 16, and 0x00000000ffffffff checks that
  // an empty upper half adds 32.
  const struct {
    uint64_t a, clz, ctz, popcnt;
  } cases64[] = {
      {0, 64, 64, 0},
      {1, 63, 0, 1},
      {0x8000000000000000u, 0, 63, 1},
      {~uint64_t{0}, 0, 0, 64},
      {0x0000800000000000u, 16, 47, 1},
      {0x00000000ffffffffu, 32, 0, 32},
  };
  for (const auto& c : cases64) {
    EXPECT_EQ(i64_clz(opaque(c.a)), c.clz) << std::hex << c.a;
    EXPECT_EQ(i64_ctz(opaque(c.a)), c.ctz) << std::hex << c.a;
    EXPECT_EQ(i64_popcnt(opaque(c.a)), c.popcnt) << std::hex << c.a;
  }
}

// Only the top bit of the narrow part decides the fill. 0x80 has bit 7 set, so bits 8 to 31 become
// ones; 0xffffff7f has bit 7 clear, so its existing upper ones must be cleared. Testing both
// directions catches code that fills but never clears.
TEST(NumericInteger, SignExtensionAndWidthChanges) {
  EXPECT_EQ(i32_extend8_s(opaque(0x7fu)), 0x7fu);
  EXPECT_EQ(i32_extend8_s(opaque(0x80u)), 0xffffff80u);
  EXPECT_EQ(i32_extend8_s(opaque(0x12345680u)), 0xffffff80u);  // upper bits are ignored
  EXPECT_EQ(i32_extend8_s(opaque(0xffffff7fu)), 0x7fu);
  EXPECT_EQ(i32_extend16_s(opaque(0x8000u)), 0xffff8000u);
  EXPECT_EQ(i32_extend16_s(opaque(0x12347fffu)), 0x7fffu);
  EXPECT_EQ(i64_extend8_s(opaque(uint64_t{0x0123456789abcd80u})), 0xffffffffffffff80u);
  EXPECT_EQ(i64_extend16_s(opaque(uint64_t{0xffffffffffff7fffu})), 0x7fffu);
  // Bit 31 is the sign here, so the zero upper half must turn into ones; the next check does the
  // reverse and expects an all-ones upper half to be cleared.
  EXPECT_EQ(i64_extend32_s(opaque(uint64_t{0x0000000080000000u})), 0xffffffff80000000u);
  EXPECT_EQ(i64_extend32_s(opaque(uint64_t{0xffffffff7fffffffu})), 0x7fffffffu);
  // Wrapping keeps the low 32 bits and drops the rest without any range check, so it cannot trap
  // as the float truncations do.
  EXPECT_EQ(i32_wrap_i64(opaque(uint64_t{0xffffffff00000001u})), 1u);
  // The signed and unsigned extensions are given the same operand 0x80000000 and must differ: the
  // signed one copies bit 31 upward, the unsigned one fills with zeros.
  EXPECT_EQ(i64_extend_i32_s(opaque(0x80000000u)), 0xffffffff80000000u);
  EXPECT_EQ(i64_extend_i32_s(opaque(0x7fffffffu)), 0x7fffffffu);
  EXPECT_EQ(i64_extend_i32_u(opaque(0x80000000u)), 0x80000000u);
}

// ---- floats: NaNs and signed zeros ----

TEST(NumericFloat, ArithmeticYieldsOnlyTheCanonicalNan) {
  // There are two ways to a NaN here: an invalid operation on ordinary operands, such as inf -
  // inf, and a NaN operand. In both cases the exact bits are compared, so a leftover payload or
  // sign fails. For min and max, a NaN beats even an infinity: min(NaN, -inf) is NaN, whereas the
  // C library's fmin would return the number.
  const BinaryCase<uint32_t> cases32[] = {
      {"inf + -inf", f32_add, kInfF32, kMinusInfF32, kCanonicalNanF32},
      {"inf - inf", f32_sub, kInfF32, kInfF32, kCanonicalNanF32},
      {"0 * inf", f32_mul, 0, kInfF32, kCanonicalNanF32},
      {"0 / 0", f32_div, 0, 0, kCanonicalNanF32},
      {"-inf / inf", f32_div, kMinusInfF32, kInfF32, kCanonicalNanF32},
      {"signalling NaN + 1", f32_add, kSignallingNanF32, f32(1.0f), kCanonicalNanF32},
      {"1 - negative NaN", f32_sub, f32(1.0f), kNegativeQuietNanF32, kCanonicalNanF32},
      {"negative NaN * signalling NaN", f32_mul, kNegativeQuietNanF32, kSignallingNanF32,
       kCanonicalNanF32},
      {"NaN / 0", f32_div, kSignallingNanF32, 0, kCanonicalNanF32},
      {"min with NaN second", f32_min, f32(1.0f), kSignallingNanF32, kCanonicalNanF32},
      {"min with NaN first", f32_min, kNegativeQuietNanF32, kMinusInfF32, kCanonicalNanF32},
      {"max with NaN", f32_max, kInfF32, kNegativeQuietNanF32, kCanonicalNanF32},
  };
  run_binary(cases32);
  // The rows vary the invalid forms used at 32 bits, for example -inf - -inf and inf * -0, so the
  // sign of an infinity or zero must not reach the resulting NaN.
  const BinaryCase<uint64_t> cases64[] = {
      {"inf + -inf", f64_add, kInfF64, kMinusInfF64, kCanonicalNanF64},
      {"-inf - -inf", f64_sub, kMinusInfF64, kMinusInfF64, kCanonicalNanF64},
      {"inf * -0", f64_mul, kInfF64, kMinusZeroF64, kCanonicalNanF64},
      {"0 / 0", f64_div, 0, 0, kCanonicalNanF64},
      {"signalling NaN + 1", f64_add, kSignallingNanF64, f64(1.0), kCanonicalNanF64},
      {"negative NaN / 2", f64_div, kNegativeQuietNanF64, f64(2.0), kCanonicalNanF64},
      {"min with NaN", f64_min, f64(-0.0), kSignallingNanF64, kCanonicalNanF64},
      {"max with NaN", f64_max, kNegativeQuietNanF64, f64(1.0), kCanonicalNanF64},
  };
  run_binary(cases64);

  // The third value is the canonical NaN with its sign bit set, one bit away from the expected
  // result, so an operation that merely passes a quiet NaN through is caught.
  for (uint32_t nan : {kSignallingNanF32, kNegativeQuietNanF32, kCanonicalNanF32 | kMinusZeroF32}) {
    // The assertions below do not show their operand, so the trace adds it to each failure
    // message. It prints in decimal.
    SCOPED_TRACE(nan);
    EXPECT_EQ(f32_sqrt(opaque(nan)), kCanonicalNanF32);
    EXPECT_EQ(f32_ceil(opaque(nan)), kCanonicalNanF32);
    EXPECT_EQ(f32_floor(opaque(nan)), kCanonicalNanF32);
    EXPECT_EQ(f32_trunc(opaque(nan)), kCanonicalNanF32);
    EXPECT_EQ(f32_nearest(opaque(nan)), kCanonicalNanF32);
    // Promotion must not carry the payload over into the wider fraction; the result is the
    // canonical NaN of the destination format.
    EXPECT_EQ(f64_promote_f32(opaque(nan)), kCanonicalNanF64);
  }
  for (uint64_t nan : {kSignallingNanF64, kNegativeQuietNanF64}) {
    SCOPED_TRACE(nan);
    EXPECT_EQ(f64_sqrt(opaque(nan)), kCanonicalNanF64);
    EXPECT_EQ(f64_ceil(opaque(nan)), kCanonicalNanF64);
    EXPECT_EQ(f64_floor(opaque(nan)), kCanonicalNanF64);
    EXPECT_EQ(f64_trunc(opaque(nan)), kCanonicalNanF64);
    EXPECT_EQ(f64_nearest(opaque(nan)), kCanonicalNanF64);
    // Demotion likewise ends in the 32-bit canonical NaN, whichever fraction bits would have
    // remained after narrowing.
    EXPECT_EQ(f32_demote_f64(opaque(nan)), kCanonicalNanF32);
  }
  // A negative operand of sqrt makes a NaN the host would give with its sign bit set.
  EXPECT_EQ(f32_sqrt(opaque(f32(-1.0f))), kCanonicalNanF32);
  EXPECT_EQ(f32_sqrt(opaque(kMinusInfF32)), kCanonicalNanF32);
  // The operand is the negative subnormal nearest to zero. It must still count as negative and
  // give a NaN, while -0 itself has the square root -0.
  EXPECT_EQ(f64_sqrt(opaque(f64(-0x1p-1074))), kCanonicalNanF64);
}

// These operations work on the sign bit alone and must not canonicalise, in contrast to the
// arithmetic above. abs clears bit 31, turning 0xffc12345 into 0x7fc12345, and neg flips it,
// turning 0x7fa00001 into 0xffa00001, which is still signalling.
TEST(NumericFloat, BitOperationsKeepNanPayloads) {
  EXPECT_EQ(f32_abs(opaque(kNegativeQuietNanF32)), 0x7fc12345u);
  EXPECT_EQ(f32_neg(opaque(kSignallingNanF32)), 0xffa00001u);
  EXPECT_EQ(f32_neg(opaque(kMinusZeroF32)), 0u);
  // The magnitude comes from the first operand and only the sign from the second, so a NaN in
  // first place keeps its payload.
  EXPECT_EQ(f32_copysign(opaque(kSignallingNanF32), opaque(f32(-1.0f))), 0xffa00001u);
  EXPECT_EQ(f32_copysign(opaque(f32(2.0f)), opaque(kNegativeQuietNanF32)),
            f32(-2.0f));  // sign of a NaN counts
  EXPECT_EQ(f32_copysign(opaque(f32(-2.0f)), opaque(0u)), f32(2.0f));
  EXPECT_EQ(f64_abs(opaque(kNegativeQuietNanF64)), 0x7ff8000000012345u);
  EXPECT_EQ(f64_neg(opaque(kSignallingNanF64)), 0xfff4000000000001u);
  EXPECT_EQ(f64_copysign(opaque(kNegativeQuietNanF64), opaque(f64(1.0))), 0x7ff8000000012345u);
  EXPECT_EQ(f64_copysign(opaque(f64(3.0)), opaque(kMinusZeroF64)), f64(-3.0));
  // Reinterpretation must return exactly the same bits. A signalling NaN is the sensitive input,
  // since a step that quiets it would set bit 22 and turn 0x7fa00001 into 0x7fe00001.
  EXPECT_EQ(i32_reinterpret_f32(opaque(kSignallingNanF32)), kSignallingNanF32);
  EXPECT_EQ(f32_reinterpret_i32(opaque(kSignallingNanF32)), kSignallingNanF32);
  EXPECT_EQ(i64_reinterpret_f64(opaque(kSignallingNanF64)), kSignallingNanF64);
  EXPECT_EQ(f64_reinterpret_i64(opaque(kSignallingNanF64)), kSignallingNanF64);
}

// The two zeros compare equal as floats, so only a bit comparison can tell these results apart.
// Zeros of opposite sign add up to +0, and x - x is +0. For min and max both operand orders are
// listed: a plain "a < b ? a : b" finds neither zero smaller and returns whichever stands second.
TEST(NumericFloat, SignedZeros) {
  const BinaryCase<uint32_t> cases32[] = {
      {"-0 + -0", f32_add, kMinusZeroF32, kMinusZeroF32, kMinusZeroF32},
      {"-0 + +0", f32_add, kMinusZeroF32, 0, 0},
      {"x - x", f32_sub, f32(1.5f), f32(1.5f), 0},
      {"-0 - +0", f32_sub, kMinusZeroF32, 0, kMinusZeroF32},
      {"-0 * 5", f32_mul, kMinusZeroF32, f32(5.0f), kMinusZeroF32},
      {"1 / -0", f32_div, f32(1.0f), kMinusZeroF32, kMinusInfF32},
      {"min(+0, -0)", f32_min, 0, kMinusZeroF32, kMinusZeroF32},
      {"min(-0, +0)", f32_min, kMinusZeroF32, 0, kMinusZeroF32},
      {"max(-0, +0)", f32_max, kMinusZeroF32, 0, 0},
      {"max(+0, -0)", f32_max, 0, kMinusZeroF32, 0},
      {"max(-0, -0)", f32_max, kMinusZeroF32, kMinusZeroF32, kMinusZeroF32},
      {"min(-inf, x)", f32_min, kMinusInfF32, f32(-0x1.fffffep127f), kMinusInfF32},
      {"max of ordinary values", f32_max, f32(-2.0f), f32(-3.0f), f32(-2.0f)},
      {"min of ordinary values", f32_min, f32(0x1p-149f), f32(0x1p-126f), f32(0x1p-149f)},
  };
  run_binary(cases32);
  // The sign of a product is the exclusive or of the operand signs, so -0 * -0 is +0. The rows
  // with -0x1p-1074 check that a subnormal is ordered by its sign and not treated as a zero.
  const BinaryCase<uint64_t> cases64[] = {
      {"-0 + -0", f64_add, kMinusZeroF64, kMinusZeroF64, kMinusZeroF64},
      {"-0 * -0", f64_mul, kMinusZeroF64, kMinusZeroF64, 0},
      {"min(+0, -0)", f64_min, 0, kMinusZeroF64, kMinusZeroF64},
      {"max(-0, +0)", f64_max, kMinusZeroF64, 0, 0},
      {"min of ordinary values", f64_min, f64(3.0), f64(-0x1p-1074), f64(-0x1p-1074)},
      {"max of ordinary values", f64_max, f64(3.0), f64(-0x1p-1074), f64(3.0)},
  };
  run_binary(cases64);
  // -0 is the one operand with its sign bit set, apart from NaNs, that yields no NaN here; it
  // comes back unchanged.
  EXPECT_EQ(f32_sqrt(opaque(kMinusZeroF32)), kMinusZeroF32);
  EXPECT_EQ(f64_sqrt(opaque(kMinusZeroF64)), kMinusZeroF64);
}

// One operand pair with the outcome of all six comparisons, so a row shows at a glance whether its
// answers are consistent with each other.
template <class Bits>
struct ComparisonRow {
  Bits a, b;
  std::array<uint32_t, 6> expected;  // eq ne lt gt le ge
};

// The index k links three lists: the expected flags of a row, the operations passed in and kNames.
// All three must keep the order eq, ne, lt, gt, le, ge; a change in just one would check an
// operation against another one's answer.
template <class Bits, size_t N>
void run_comparisons(const ComparisonRow<Bits> (&rows)[N],
                     const std::array<uint32_t (*)(Bits, Bits), 6>& ops) {
  static constexpr const char* kNames[] = {"eq", "ne", "lt", "gt", "le", "ge"};
  for (const auto& row : rows) {
    for (size_t k = 0; k < ops.size(); ++k) {
      EXPECT_EQ(ops[k](opaque(row.a), opaque(row.b)), row.expected[k])
          << kNames[k] << std::hex << " 0x" << row.a << " 0x" << row.b;
    }
  }
}

// Zeros of either sign are equal, so eq, le and ge hold. When an operand is a NaN, only ne holds,
// even for identical bits. It follows that ge cannot be computed as "not lt": for a NaN both must
// be 0.
TEST(NumericFloat, ComparisonsAreIeee) {
  const ComparisonRow<uint32_t> rows32[] = {
      {0, kMinusZeroF32, {1, 0, 0, 0, 1, 1}},
      {f32(1.0f), f32(2.0f), {0, 1, 1, 0, 1, 0}},
      {kMinusInfF32, kInfF32, {0, 1, 1, 0, 1, 0}},
      {kCanonicalNanF32, kCanonicalNanF32, {0, 1, 0, 0, 0, 0}},
      {f32(1.0f), kNegativeQuietNanF32, {0, 1, 0, 0, 0, 0}},
      {kInfF32, kSignallingNanF32, {0, 1, 0, 0, 0, 0}},
  };
  run_comparisons(rows32, {f32_eq, f32_ne, f32_lt, f32_gt, f32_le, f32_ge});
  // The least positive subnormal must compare greater than zero; a host mode that reads subnormals
  // as zero would report the pair as equal.
  const ComparisonRow<uint64_t> rows64[] = {
      {kMinusZeroF64, 0, {1, 0, 0, 0, 1, 1}},
      {f64(0x1p-1074), 0, {0, 1, 0, 1, 0, 1}},
      {kSignallingNanF64, kSignallingNanF64, {0, 1, 0, 0, 0, 0}},
      {kNegativeQuietNanF64, f64(0.0), {0, 1, 0, 0, 0, 0}},
  };
  // The braces fill the array by position, so this order must match the flags in the rows.
  run_comparisons(rows64, {f64_eq, f64_ne, f64_lt, f64_gt, f64_le, f64_ge});
}

// Floats in [1, 2) are 2^-23 apart, so adding 2^-24 lands exactly halfway. From 1 the tie goes
// down to 1, whose last bit is even; from 1 + 2^-23 it goes up to 1 + 2^-22. An addend slightly
// above 2^-24 is no longer a tie and rounds up. 2^-149 * 0.5 is halfway between 0 and the least
// subnormal, and 0 is the even side.
TEST(NumericFloat, ArithmeticRoundsToNearestEven) {
  const BinaryCase<uint32_t> cases32[] = {
      {"tie below an even mantissa", f32_add, f32(1.0f), f32(0x1p-24f), f32(1.0f)},
      {"tie above an odd mantissa", f32_add, f32(0x1.000002p0f), f32(0x1p-24f), f32(0x1.000004p0f)},
      {"just above a tie", f32_add, f32(1.0f), f32(0x1.000002p-24f), f32(0x1.000002p0f)},
      {"overflow to infinity", f32_mul, f32(0x1p127f), f32(2.0f), kInfF32},
      {"gradual underflow", f32_div, f32(0x1p-126f), f32(0x1p23f), f32(0x1p-149f)},
      {"underflow tie to zero", f32_mul, f32(0x1p-149f), f32(0.5f), 0},
      {"1/3", f32_div, f32(1.0f), f32(3.0f), f32(0x1.555556p-2f)},
  };
  run_binary(cases32);
  // The squared operand is 1 + 2^-28, whose exact square is 1 + 2^-27 + 2^-56. Doubles there are
  // 2^-52 apart, so the last term is lost and 1 + 2^-27 remains. In the overflow row, 2^970 is
  // half the distance from the largest double to 2^1024, and the tie goes to infinity.
  const BinaryCase<uint64_t> cases64[] = {
      {"tie below an even mantissa", f64_add, f64(1.0), f64(0x1p-53), f64(1.0)},
      {"tie above an odd mantissa", f64_add, f64(0x1.0000000000001p0), f64(0x1p-53),
       f64(0x1.0000000000002p0)},
      {"product rounded before the subtraction", f64_mul, f64(0x1.0000001p0), f64(0x1.0000001p0),
       f64(0x1.0000002p0)},
      {"1/3", f64_div, f64(1.0), f64(3.0), f64(0x1.5555555555555p-2)},
      {"overflow to infinity", f64_add, f64(0x1.fffffffffffffp1023), f64(0x1p970), kInfF64},
  };
  run_binary(cases64);
  // The square root of 2 is irrational, so no tie is possible; the expected bits are the nearest
  // value in each format.
  EXPECT_EQ(f32_sqrt(opaque(f32(2.0f))), f32(0x1.6a09e6p0f));
  EXPECT_EQ(f64_sqrt(opaque(f64(2.0))), f64(0x1.6a09e667f3bcdp0));
  EXPECT_EQ(f64_sqrt(opaque(kInfF64)), kInfF64);
}

// ---- rounding to an integral value ----

struct RoundingRow {
  // A double holds each float exactly, so one row type serves both formats.
  double x;
  // This order, ceil, floor, trunc, nearest, is repeated in the ops arrays and in kRoundingNames,
  // which are indexed together.
  double ceil, floor, trunc, nearest;
};

// Values meaningful in both formats; each is exactly representable as a float.
const RoundingRow kSharedRoundings[] = {
    {0.0, 0.0, 0.0, 0.0, 0.0},
    {-0.0, -0.0, -0.0, -0.0, -0.0},
    {0.3, 1.0, 0.0, 0.0, 0.0},
    {-0.3, -0.0, -1.0, -0.0, -0.0},
    {0.5, 1.0, 0.0, 0.0, 0.0},
    {-0.5, -0.0, -1.0, -0.0, -0.0},
    {0.75, 1.0, 0.0, 0.0, 1.0},
    {-0.75, -0.0, -1.0, -0.0, -1.0},
    {1.0, 1.0, 1.0, 1.0, 1.0},
    {1.25, 2.0, 1.0, 1.0, 1.0},
    {1.5, 2.0, 1.0, 1.0, 2.0},
    {-1.5, -1.0, -2.0, -1.0, -2.0},
    {2.5, 3.0, 2.0, 2.0, 2.0},
    {-2.5, -2.0, -3.0, -2.0, -2.0},
    {3.5, 4.0, 3.0, 3.0, 4.0},
    {0x1.921fb6p+2, 7.0, 6.0, 6.0, 6.0},
    {-0x1.921fb6p+2, -6.0, -7.0, -6.0, -6.0},
    {0x1p-126, 1.0, 0.0, 0.0, 0.0},
    {-0x1p-149, -0.0, -1.0, -0.0, -0.0},
    {0x1p23, 0x1p23, 0x1p23, 0x1p23, 0x1p23},
    {HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL},
    {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL},
};

// Declared without a body, so using a width other than the two specialised below fails to compile.
template <class Bits>
struct RoundingOps;
template <>
struct RoundingOps<uint32_t> {
  using Float = float;
  // Gives the 32-bit operations as a table indexed like kRoundingNames, so the checking templates
  // need only the type Bits to choose format and functions.
  static constexpr std::array<uint32_t (*)(uint32_t), 4> ops = {f32_ceil, f32_floor, f32_trunc,
                                                                f32_nearest};
};
template <>
struct RoundingOps<uint64_t> {
  using Float = double;
  // The same four positions as in the 32-bit table; the shared loops rely on that.
  static constexpr std::array<uint64_t (*)(uint64_t), 4> ops = {f64_ceil, f64_floor, f64_trunc,
                                                                f64_nearest};
};
constexpr const char* kRoundingNames[] = {"ceil", "floor", "trunc", "nearest"};

// Bits cannot be deduced from the row, so callers name it: expect_roundings<uint32_t> checks the
// row as f32 and expect_roundings<uint64_t> as f64.
template <class Bits>
void expect_roundings(const RoundingRow& r) {
  using Float = typename RoundingOps<Bits>::Float;
  // The value is first narrowed to the tested format and then taken as bits. Narrowing keeps the
  // sign of a zero, and it is exact only if the row fits the format, so rows that need more than
  // 24 significant bits belong in the f64 test.
  const Bits x = opaque(std::bit_cast<Bits>(static_cast<Float>(r.x)));
  const double expected[] = {r.ceil, r.floor, r.trunc, r.nearest};
  for (size_t k = 0; k < 4; ++k) {
    // Bits are compared so that the sign of a zero counts: ceil(-0.3) must be -0, or 0x80000000 as
    // f32, and +0 would fail.
    EXPECT_EQ(RoundingOps<Bits>::ops[k](x), std::bit_cast<Bits>(static_cast<Float>(expected[k])))
        << kRoundingNames[k] << " " << std::hexfloat << static_cast<Float>(r.x);
  }
}

// The C library's roundings, which follow the FPU, are an independent oracle for the bit-level ones.
template <class Bits>
void expect_agreement_with_c_library(Bits a) {
  using Float = typename RoundingOps<Bits>::Float;
  // The operations return the canonical NaN while the library may hand back the operand's own
  // payload, so a bitwise comparison of NaNs would fail without showing anything wrong.
  if (detail::is_nan(a)) return;
  const Float x = std::bit_cast<Float>(a);
  // nearbyint follows the current rounding mode, so this relies on the default, to nearest with
  // ties to even. std::round would not do as a reference, because it sends 2.5 to 3 where nearest
  // gives 2.
  const Float library[] = {std::ceil(x), std::floor(x), std::trunc(x), std::nearbyint(x)};
  for (size_t k = 0; k < 4; ++k) {
    // ASSERT returns from this helper only and not from the test, so the calling loops must check
    // for a fatal failure themselves.
    ASSERT_EQ(RoundingOps<Bits>::ops[k](a), std::bit_cast<Bits>(library[k]))
        << kRoundingNames[k] << " " << std::hexfloat << x;
  }
}

// Runs the shared rows as f32, then rows at the point where f32 runs out of fraction bits. Between
// 2^22 and 2^23 neighbouring floats are 0.5 apart, so each value there is an integer or a tie;
// from 2^23 on they are all integers.
TEST(NumericFloat, RoundingToIntegralF32) {
  for (const auto& r : kSharedRoundings) expect_roundings<uint32_t>(r);
  const RoundingRow own[] = {
      // The largest floats with a fraction: 2^23 - 0.5 ties to the even 2^23.
      {0x1.fffffep22, 0x1p23, 0x1.fffffcp22, 0x1.fffffcp22, 0x1p23},
      {-0x1.fffffep22, -0x1.fffffcp22, -0x1p23, -0x1.fffffcp22, -0x1p23},
      {0x1.000002p22, 0x1.000004p22, 0x1p22, 0x1p22, 0x1p22},  // 4194304.5
      {0x1.fffffep127, 0x1.fffffep127, 0x1.fffffep127, 0x1.fffffep127, 0x1.fffffep127},
  };
  for (const auto& r : own) expect_roundings<uint32_t>(r);
}

// The same boundary lies at 2^52 for doubles: 0x1.fffffffffffffp51 is 2^52 - 0.5, and its tie goes
// to the even 2^52. The row just below 0.5 in magnitude catches a nearest made by adding 0.5 and
// truncating, as that sum would itself round to 1.
TEST(NumericFloat, RoundingToIntegralF64) {
  for (const auto& r : kSharedRoundings) expect_roundings<uint64_t>(r);
  const RoundingRow own[] = {
      {0x1.fffffffffffffp51, 0x1p52, 0x1.ffffffffffffep51, 0x1.ffffffffffffep51, 0x1p52},
      {-0x1.fffffffffffffp51, -0x1.ffffffffffffep51, -0x1p52, -0x1.ffffffffffffep51, -0x1p52},
      {0x1.0000000000001p51, 0x1.0000000000002p51, 0x1p51, 0x1p51, 0x1p51},
      {0x1.fffffep22, 0x1p23, 0x1.fffffcp22, 0x1.fffffcp22, 0x1p23},
      {0x1p-1074, 1.0, 0.0, 0.0, 0.0},
      {-0x1.fffffffffffffp-2, -0.0, -1.0, -0.0, -0.0},  // just below 0.5 in magnitude
      {0x1.0000000000001p-1, 1.0, 0.0, 0.0, 1.0},       // just above 0.5
      {0x1.fffffffffffffp1023, 0x1.fffffffffffffp1023, 0x1.fffffffffffffp1023,
       0x1.fffffffffffffp1023, 0x1.fffffffffffffp1023},
  };
  for (const auto& r : own) expect_roundings<uint64_t>(r);
}

// Random bit patterns, half of them with exponents around the fraction boundaries and a quarter with
// short mantissas (ties and integers).
TEST(NumericFloat, RoundingToIntegralAgreesWithTheCLibrary) {
  // A fixed start value makes each run test the same inputs. It must not be zero, because the
  // shifts and exclusive ors below would then produce zero forever.
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 400000; ++i) {
    // One draw supplies everything for a 32-bit case: the low half is the pattern, and higher bits
    // choose the exponent and the mantissa length.
    const uint64_t r = next();
    uint32_t a = static_cast<uint32_t>(r);
    // Keeps sign and fraction and replaces the exponent field with 110 to 149. Less the bias of
    // 127, that is 2^-17 to 2^22, the range in which rounding has real work to do; uniformly
    // random exponents would mostly give huge or tiny values.
    if (i % 2 == 0) a = (a & 0x807fffffu) | (static_cast<uint32_t>(110 + (r >> 40) % 40) << 23);
    // Clears between 0 and 22 low fraction bits. With 22 cleared only bit 22 can remain, so an
    // exponent of 0 gives 1.0 or 1.5. Each multiple of 4 is also even, so these cases already have
    // an exponent from the line above.
    if (i % 4 == 0) a &= ~((1u << ((r >> 32) % 23)) - 1);  // short mantissas: ties and integers
    expect_agreement_with_c_library(a);
    // Stops at the first mismatch, which the helper's ASSERT could not do on its own; otherwise
    // one broken operation could report many thousands of failures.
    if (HasFatalFailure()) return;
  }
  // The generator carries on from where the first loop left it, so changing that loop's length or
  // its draws also changes the inputs used here.
  for (int i = 0; i < 400000; ++i) {
    uint64_t a = next();
    // Exponent fields 1000 to 1079, less the bias of 1023, span 2^-23 to 2^56. That reaches past
    // 2^52, so doubles with no fraction bits are covered as well.
    if (i % 2 == 0) a = (a & 0x800fffffffffffffu) | ((1000 + (next() % 80)) << 52);
    // Clears up to 51 of the 52 fraction bits, which makes ties and whole numbers common; a random
    // full-length fraction would rarely produce either.
    if (i % 4 == 0) a &= ~((uint64_t{1} << (next() % 52)) - 1);
    expect_agreement_with_c_library(a);
    if (HasFatalFailure()) return;
  }
}

// ---- conversions between formats ----

TEST(NumericConversion, IntegerToFloatRoundsOnceToNearestEven) {
  // An f32 has 24 significant bits, so above 2^24 only even integers fit. 2^24 + 1 is halfway and
  // goes to 2^24, while 2^24 + 3 goes to 2^24 + 4, the neighbour with the even last bit. At 2^31
  // the step is 256, so 128 extra is a tie and 129 rounds up.
  const UnaryCase<uint32_t, uint32_t> from_i32_to_f32[] = {
      {"s -1", f32_convert_i32_s, 0xffffffffu, f32(-1.0f)},
      {"s MAX rounds up to 2^31", f32_convert_i32_s, 0x7fffffffu, f32(0x1p31f)},
      {"s MIN", f32_convert_i32_s, 0x80000000u, f32(-0x1p31f)},
      {"s 2^24 + 1 ties to even", f32_convert_i32_s, 16777217, f32(16777216.0f)},
      {"s 2^24 + 3 ties to even", f32_convert_i32_s, 16777219, f32(16777220.0f)},
      {"s -(2^24 + 1)", f32_convert_i32_s, uint32_t(-16777217), f32(-16777216.0f)},
      {"u all ones rounds to 2^32", f32_convert_i32_u, 0xffffffffu, f32(0x1p32f)},
      {"u 2^31 + 128 ties to even", f32_convert_i32_u, 0x80000080u, f32(0x1p31f)},
      {"u 2^31 + 129 rounds up", f32_convert_i32_u, 0x80000081u, f32(0x1.000002p31f)},
  };
  run_unary(from_i32_to_f32);

  // Rounding 64 bits through a double first would round twice and get these wrong.
  const UnaryCase<uint64_t, uint32_t> from_i64_to_f32[] = {
      {"s MAX", f32_convert_i64_s, 0x7fffffffffffffffu, f32(0x1p63f)},
      {"s MIN", f32_convert_i64_s, 0x8000000000000000u, f32(-0x1p63f)},
      {"s just above a tie", f32_convert_i64_s, 0x0020000020000001u, f32(0x1.000002p53f)},
      {"s negative, just above a tie", f32_convert_i64_s, uint64_t(-0x0020000020000001),
       f32(-0x1.000002p53f)},
      {"s just below a tie", f32_convert_i64_s, 0x7fffffbfffffffffu, f32(0x1.fffffep62f)},
      {"u all ones", f32_convert_i64_u, ~uint64_t{0}, f32(0x1p64f)},
      {"u 2^63", f32_convert_i64_u, 0x8000000000000000u, f32(0x1p63f)},
      {"u top bit set, just above a tie", f32_convert_i64_u, 0x8000008000000001u,
       f32(0x1.000002p63f)},
      {"u exact tie to even", f32_convert_i64_u, 0x8000008000000000u, f32(0x1p63f)},
      {"u near the top, just above a tie", f32_convert_i64_u, 0xfffffe8000000001u,
       f32(0x1.fffffep63f)},
      {"u small, just above a tie", f32_convert_i64_u, 0x0020000020000001u, f32(0x1.000002p53f)},
  };
  // Take 0x0020000020000001, which is 2^53 + 2^29 + 1. Floats there are 2^30 apart, so it lies
  // just above a tie and rounds up to 2^53 + 2^30. A double would first drop the final 1, leaving
  // an exact tie that then falls to 2^53.
  run_unary(from_i64_to_f32);

  // With 53 significant bits the same pattern starts at 2^53. At 2^63 the step is 2048, so 1024
  // extra ties down to 2^63 and 1025 rounds up. Just below 2^64 the step is also 2048:
  // 0xfffffffffffffc00 is 2^64 - 1024, a tie whose even side is 2^64 itself.
  const UnaryCase<uint64_t, uint64_t> from_i64_to_f64[] = {
      {"s 2^53 + 1 ties to even", f64_convert_i64_s, 9007199254740993u, f64(9007199254740992.0)},
      {"s 2^53 + 3 ties to even", f64_convert_i64_s, 9007199254740995u, f64(9007199254740996.0)},
      {"s MAX", f64_convert_i64_s, 0x7fffffffffffffffu, f64(0x1p63)},
      {"s MIN", f64_convert_i64_s, 0x8000000000000000u, f64(-0x1p63)},
      {"u all ones", f64_convert_i64_u, ~uint64_t{0}, f64(0x1p64)},
      {"u 2^63 + 1024 ties to even", f64_convert_i64_u, 0x8000000000000400u, f64(0x1p63)},
      {"u 2^63 + 1025 rounds up", f64_convert_i64_u, 0x8000000000000401u,
       f64(0x1.0000000000001p63)},
      {"u 2^63 + 1026", f64_convert_i64_u, 0x8000000000000402u, f64(0x1.0000000000001p63)},
      {"u tie below 2^64 goes to the even 2^64", f64_convert_i64_u, 0xfffffffffffffc00u,
       f64(0x1p64)},
      {"u just above a tie near the top", f64_convert_i64_u, 0xfffffffffffff401u,
       f64(0x1.fffffffffffffp63)},
  };
  run_unary(from_i64_to_f64);

  // Any 32-bit integer fits in the 53 significant bits of a double, so these conversions are exact
  // and only the reading of the sign bit can go wrong.
  EXPECT_EQ(f64_convert_i32_s(opaque(0x80000000u)), f64(-0x1p31));
  EXPECT_EQ(f64_convert_i32_s(opaque(0xffffffffu)), f64(-1.0));
  EXPECT_EQ(f64_convert_i32_u(opaque(0xffffffffu)), f64(4294967295.0));
  EXPECT_EQ(f64_convert_i32_u(opaque(0u)), 0u);  // +0, never -0
}

// Demotion may round, overflow to infinity or underflow to a zero that keeps its sign; promotion
// is exact. Around 1 the halfway point between floats is 2^-24, written 0x1.000001p0, which is why
// the rows differ only in the last digits.
TEST(NumericConversion, DemoteAndPromote) {
  const struct {
    // Written as a double for legibility; it becomes bits just before the call. The expected side
    // is held as bits so that signed zeros are told apart.
    double a;
    uint32_t expected;
  } demotions[] = {
      {-0.0, kMinusZeroF32},
      {0x1.0000010000000p0, f32(1.0f)},           // tie to the even 1
      {0x1.0000010000001p0, f32(0x1.000002p0f)},  // just above the tie
      {0x1.0000030000000p0, f32(0x1.000004p0f)},  // tie, odd below: up
      {0x1.fffffffffffffp-1, f32(1.0f)},
      {0x1.fffffefffffffp127, f32(0x1.fffffep127f)},  // largest float, just below the tie
      {0x1.ffffffp127, kInfF32},                      // the tie goes to 2^128: infinity
      {-0x1.ffffffp127, kMinusInfF32},
      {0x1p-149, f32(0x1p-149f)},
      {0x1p-150, 0},  // tie between 0 and the least subnormal
      {0x1.0000000000001p-150, f32(0x1p-149f)},
      {-0x1p-1022, kMinusZeroF32},
      {0x1.fffffe0000000p-127, f32(0x1p-126f)},  // subnormal rounds up to the least normal
      {HUGE_VAL, kInfF32},
  };
  for (const auto& d : demotions) {
    EXPECT_EQ(f32_demote_f64(opaque(f64(d.a))), d.expected) << std::hexfloat << d.a;
  }
  // The least f32 subnormal becomes a normal double, since 2^-149 is far above the 2^-1022 limit,
  // so promotion has to renormalise the fraction and not merely widen it.
  EXPECT_EQ(f64_promote_f32(opaque(f32(0x1p-149f))), f64(0x1p-149));
  EXPECT_EQ(f64_promote_f32(opaque(f32(0x1.fffffep127f))), f64(0x1.fffffep127));
  EXPECT_EQ(f64_promote_f32(opaque(kMinusZeroF32)), kMinusZeroF64);
  EXPECT_EQ(f64_promote_f32(opaque(kMinusInfF32)), kMinusInfF64);
}

// ---- float to integer ----

template <class In, class Out>
struct TruncCase {
  const char* name;
  // Takes the bits of a float and returns an integer or a trap: invalid conversion for a NaN,
  // integer overflow for anything out of range, infinities included.
  Checked<Out> (*trapping)(In);
  // Never traps, hence the plain return type: out-of-range inputs give the nearest limit of the
  // integer type and a NaN gives 0.
  Out (*saturating)(In);
  In a;
  Checked<Out> expected;  // of the trapping form
  // Stated separately because the trapping column has no number to offer for out-of-range inputs
  // and NaNs.
  Out saturated;
};

// Runs both forms of a conversion on the same operand, so that their range limits are tested at
// the same points.
template <class In, class Out, size_t N>
void run_trunc(const TruncCase<In, Out> (&cases)[N]) {
  for (const auto& c : cases) {
    expect_checked(c.trapping(opaque(c.a)), c.expected, c.name);
    EXPECT_EQ(c.saturating(opaque(c.a)), c.saturated) << c.name;
    // Checks the table itself, not the code under test: where the trapping form is expected to
    // succeed, the row must list the same number for the saturating form, so a mistyped row is
    // noticed.
    if (c.expected) {
      EXPECT_EQ(*c.expected, c.saturated) << c.name << ": the two forms agree in range";
    }
  }
}

// The limits follow from the spacing of floats. Just below 2^31 they are 128 apart, so the largest
// that fits is 2^31 - 128, or 0x7fffff80; below -2^31 the next one is 256 lower and overflows.
// Unsigned conversion accepts anything above -1, because truncation makes it 0, but -1 itself is
// out of range.
TEST(NumericConversion, TruncateF32ToI32) {
  const TruncCase<uint32_t, uint32_t> cases[] = {
      {"s -2^31 is the least", i32_trunc_f32_s, i32_trunc_sat_f32_s, f32(-0x1p31f), 0x80000000u,
       0x80000000u},
      {"s next float below -2^31", i32_trunc_f32_s, i32_trunc_sat_f32_s, f32(-0x1.000002p31f),
       kOverflow, 0x80000000u},
      {"s largest float below 2^31", i32_trunc_f32_s, i32_trunc_sat_f32_s, f32(0x1.fffffep30f),
       0x7fffff80u, 0x7fffff80u},
      {"s 2^31", i32_trunc_f32_s, i32_trunc_sat_f32_s, f32(0x1p31f), kOverflow, 0x7fffffffu},
      {"s -1.9 truncates toward zero", i32_trunc_f32_s, i32_trunc_sat_f32_s, f32(-1.9f),
       0xffffffffu, 0xffffffffu},
      {"s -0.9", i32_trunc_f32_s, i32_trunc_sat_f32_s, f32(-0.9f), 0u, 0u},
      {"s -0", i32_trunc_f32_s, i32_trunc_sat_f32_s, kMinusZeroF32, 0u, 0u},
      {"s inf", i32_trunc_f32_s, i32_trunc_sat_f32_s, kInfF32, kOverflow, 0x7fffffffu},
      {"s -inf", i32_trunc_f32_s, i32_trunc_sat_f32_s, kMinusInfF32, kOverflow, 0x80000000u},
      {"s NaN", i32_trunc_f32_s, i32_trunc_sat_f32_s, kCanonicalNanF32, kInvalid, 0u},
      {"s negative NaN", i32_trunc_f32_s, i32_trunc_sat_f32_s, kNegativeQuietNanF32, kInvalid, 0u},
      {"u just above -1", i32_trunc_f32_u, i32_trunc_sat_f32_u, f32(-0x1.fffffep-1f), 0u, 0u},
      {"u -1", i32_trunc_f32_u, i32_trunc_sat_f32_u, f32(-1.0f), kOverflow, 0u},
      {"u largest float below 2^32", i32_trunc_f32_u, i32_trunc_sat_f32_u, f32(0x1.fffffep31f),
       0xffffff00u, 0xffffff00u},
      {"u 2^31 fits", i32_trunc_f32_u, i32_trunc_sat_f32_u, f32(0x1p31f), 0x80000000u, 0x80000000u},
      {"u 2^32", i32_trunc_f32_u, i32_trunc_sat_f32_u, f32(0x1p32f), kOverflow, 0xffffffffu},
      {"u -inf", i32_trunc_f32_u, i32_trunc_sat_f32_u, kMinusInfF32, kOverflow, 0u},
      {"u signalling NaN", i32_trunc_f32_u, i32_trunc_sat_f32_u, kSignallingNanF32, kInvalid, 0u},
  };
  run_trunc(cases);
}

// Doubles can hold fractions right next to the i32 limits, so the range applies to the truncated
// value: -2147483648.9 becomes -2^31 and fits, and only -2147483649 overflows. A check for x <
// -2^31, sufficient for f32 operands, would be wrong here.
TEST(NumericConversion, TruncateF64ToI32) {
  const TruncCase<uint64_t, uint32_t> cases[] = {
      {"s fraction below -2^31 still fits", i32_trunc_f64_s, i32_trunc_sat_f64_s,
       f64(-2147483648.9), 0x80000000u, 0x80000000u},
      {"s -2^31 - 1", i32_trunc_f64_s, i32_trunc_sat_f64_s, f64(-2147483649.0), kOverflow,
       0x80000000u},
      {"s fraction below 2^31 fits", i32_trunc_f64_s, i32_trunc_sat_f64_s, f64(2147483647.9),
       0x7fffffffu, 0x7fffffffu},
      {"s 2^31", i32_trunc_f64_s, i32_trunc_sat_f64_s, f64(2147483648.0), kOverflow, 0x7fffffffu},
      {"s NaN", i32_trunc_f64_s, i32_trunc_sat_f64_s, kNegativeQuietNanF64, kInvalid, 0u},
      {"u just above -1", i32_trunc_f64_u, i32_trunc_sat_f64_u, f64(-0x1.fffffffffffffp-1), 0u, 0u},
      {"u -1", i32_trunc_f64_u, i32_trunc_sat_f64_u, f64(-1.0), kOverflow, 0u},
      {"u fraction below 2^32 fits", i32_trunc_f64_u, i32_trunc_sat_f64_u, f64(4294967295.9),
       0xffffffffu, 0xffffffffu},
      {"u 2^32", i32_trunc_f64_u, i32_trunc_sat_f64_u, f64(4294967296.0), kOverflow, 0xffffffffu},
      {"u 1e16", i32_trunc_f64_u, i32_trunc_sat_f64_u, f64(1e16), kOverflow, 0xffffffffu},
      {"u NaN", i32_trunc_f64_u, i32_trunc_sat_f64_u, kSignallingNanF64, kInvalid, 0u},
  };
  run_trunc(cases);
}

TEST(NumericConversion, TruncateToI64) {
  // 2^63 - 1 has no f32 or f64 equivalent and rounds to 2^63 when converted, so an upper check
  // written as "x <= MAX" would admit 2^63. The largest f32 below it is 2^63 - 2^39, or
  // 0x7fffff8000000000; below 2^64 it is 2^64 - 2^40.
  const TruncCase<uint32_t, uint64_t> from_f32[] = {
      {"s -2^63 is the least", i64_trunc_f32_s, i64_trunc_sat_f32_s, f32(-0x1p63f),
       0x8000000000000000u, 0x8000000000000000u},
      {"s next float below -2^63", i64_trunc_f32_s, i64_trunc_sat_f32_s, f32(-0x1.000002p63f),
       kOverflow, 0x8000000000000000u},
      {"s largest float below 2^63", i64_trunc_f32_s, i64_trunc_sat_f32_s, f32(0x1.fffffep62f),
       0x7fffff8000000000u, 0x7fffff8000000000u},
      {"s 2^63", i64_trunc_f32_s, i64_trunc_sat_f32_s, f32(0x1p63f), kOverflow,
       0x7fffffffffffffffu},
      {"s -4.5", i64_trunc_f32_s, i64_trunc_sat_f32_s, f32(-4.5f), uint64_t(-4), uint64_t(-4)},
      {"s NaN", i64_trunc_f32_s, i64_trunc_sat_f32_s, kCanonicalNanF32, kInvalid, 0u},
      {"u just above -1", i64_trunc_f32_u, i64_trunc_sat_f32_u, f32(-0x1.fffffep-1f), 0u, 0u},
      {"u -1", i64_trunc_f32_u, i64_trunc_sat_f32_u, f32(-1.0f), kOverflow, 0u},
      {"u largest float below 2^64", i64_trunc_f32_u, i64_trunc_sat_f32_u, f32(0x1.fffffep63f),
       0xffffff0000000000u, 0xffffff0000000000u},
      {"u 2^64", i64_trunc_f32_u, i64_trunc_sat_f32_u, f32(0x1p64f), kOverflow, ~uint64_t{0}},
      {"u inf", i64_trunc_f32_u, i64_trunc_sat_f32_u, kInfF32, kOverflow, ~uint64_t{0}},
      {"u NaN", i64_trunc_f32_u, i64_trunc_sat_f32_u, kNegativeQuietNanF32, kInvalid, 0u},
  };
  run_trunc(from_f32);
  // The same edges with the finer double spacing: 2^63 - 1024 and 2^64 - 2048 are the last values
  // that fit. 2^63 overflows as signed yet is a normal unsigned result, so using one check for
  // both would fail a row.
  const TruncCase<uint64_t, uint64_t> from_f64[] = {
      {"s -2^63 is the least", i64_trunc_f64_s, i64_trunc_sat_f64_s, f64(-0x1p63),
       0x8000000000000000u, 0x8000000000000000u},
      {"s next double below -2^63", i64_trunc_f64_s, i64_trunc_sat_f64_s,
       f64(-0x1.0000000000001p63), kOverflow, 0x8000000000000000u},
      {"s largest double below 2^63", i64_trunc_f64_s, i64_trunc_sat_f64_s,
       f64(0x1.fffffffffffffp62), 0x7ffffffffffffc00u, 0x7ffffffffffffc00u},
      {"s 2^63", i64_trunc_f64_s, i64_trunc_sat_f64_s, f64(0x1p63), kOverflow, 0x7fffffffffffffffu},
      {"s -inf", i64_trunc_f64_s, i64_trunc_sat_f64_s, kMinusInfF64, kOverflow,
       0x8000000000000000u},
      {"s NaN", i64_trunc_f64_s, i64_trunc_sat_f64_s, kSignallingNanF64, kInvalid, 0u},
      {"u just above -1", i64_trunc_f64_u, i64_trunc_sat_f64_u, f64(-0x1.fffffffffffffp-1), 0u, 0u},
      {"u -1", i64_trunc_f64_u, i64_trunc_sat_f64_u, f64(-1.0), kOverflow, 0u},
      {"u 2^63 fits", i64_trunc_f64_u, i64_trunc_sat_f64_u, f64(0x1p63), 0x8000000000000000u,
       0x8000000000000000u},
      {"u largest double below 2^64", i64_trunc_f64_u, i64_trunc_sat_f64_u,
       f64(0x1.fffffffffffffp63), 0xfffffffffffff800u, 0xfffffffffffff800u},
      {"u 2^64", i64_trunc_f64_u, i64_trunc_sat_f64_u, f64(0x1p64), kOverflow, ~uint64_t{0}},
      {"u NaN", i64_trunc_f64_u, i64_trunc_sat_f64_u, kNegativeQuietNanF64, kInvalid, 0u},
  };
  run_trunc(from_f64);
}

}  // namespace
}  // namespace orvane::wasm::numeric
