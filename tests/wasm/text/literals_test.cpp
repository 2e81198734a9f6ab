/*
 * Checks the numeric literal parsers against tables of text and expected result: integers of 32
 * and 64 bits, unsigned numbers, and f32 and f64 values. A row holds either the exact bits or one
 * of two refusals, Malformed for text that breaks the syntax and OutOfRange for a well-formed
 * number that does not fit. One template walks the tables; it takes rows with `text`, `bits` and
 * `error`, so only the callable passed to it changes from parser to parser. Unsigned parsing has
 * no table and is compared directly.
 */
#include "wasm/text/literals.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>

namespace orvane::wasm::text {
namespace {

constexpr LiteralError kMalformed = LiteralError::Malformed;
constexpr LiteralError kOutOfRange = LiteralError::OutOfRange;

// Each case gives the literal's text and either the expected bits or the expected refusal.
template <class Case, class Parse>
void expect_cases(const Case* begin, const Case* end, Parse parse) {
  // A failed ASSERT returns from this function and leaves the rest of the range unchecked, while a
  // failed EXPECT lets the loop go on. The ASSERTs also guard the reads after them: a refused
  // result has no value to read, and an accepted one has no error.
  for (const Case* c = begin; c != end; ++c) {
    const auto v = parse(c->text);
    const std::string text(c->text);
    // This tests whether bits are given, not whether they are non-zero: a row that expects 0 holds
    // an engaged optional and takes this branch.
    if (c->bits) {
      ASSERT_TRUE(v.has_value()) << text;
      EXPECT_EQ(*v, *c->bits) << text;
    } else {
      ASSERT_FALSE(v.has_value()) << text;
      EXPECT_EQ(v.error(), c->error) << text;
    }
  }
}

struct IntCase {
  const char* text;
  unsigned width;
  std::optional<uint64_t> bits;  // nullopt: refused with `error`
  // Rows name an error only when it is OutOfRange; a bare nullopt means malformed.
  LiteralError error = kMalformed;
};

TEST(TextLiterals, IntegerForms) {
  // Negative values are expected as two's complement cut to the width, with the upper bits of the
  // uint64_t clear: "-1" at 32 bits is 0xFFFFFFFF, not sixteen F digits. Without a sign the range
  // runs to 2^width - 1, and with a minus sign down to -2^(width-1). An underscore is accepted
  // only between two digits, so "1_", "1__0" and "0x_1" are malformed.
  const IntCase cases[] = {
      {"0", 32, 0},
      {"1_000", 32, 1000},
      {"0xff_ff", 32, 0xFFFF},
      {"0xFFFFFFFF", 32, 0xFFFFFFFF},
      {"4294967295", 32, 0xFFFFFFFF},
      {"4294967296", 32, std::nullopt, kOutOfRange},
      {"0x100000000", 32, std::nullopt, kOutOfRange},
      {"-2147483648", 32, 0x80000000},
      {"-0x80000000", 32, 0x80000000},
      {"-0x80000001", 32, std::nullopt, kOutOfRange},
      {"-1", 32, 0xFFFFFFFF},
      {"+0x7fffffff", 32, 0x7FFFFFFF},
      // A sign makes the literal signed: +2^31 does not fit even though 2^31 does.
      {"+0x80000000", 32, std::nullopt, kOutOfRange},
      {"0x80000000", 32, 0x80000000},
      {"-0", 32, 0},
      {"0xffffffffffffffff", 64, 0xFFFFFFFFFFFFFFFF},
      {"18446744073709551615", 64, 0xFFFFFFFFFFFFFFFF},
      {"18446744073709551616", 64, std::nullopt, kOutOfRange},
      {"99999999999999999999999999", 64, std::nullopt, kOutOfRange},
      {"-9223372036854775808", 64, 0x8000000000000000},
      {"-9223372036854775809", 64, std::nullopt, kOutOfRange},
      {"+9223372036854775807", 64, 0x7FFFFFFFFFFFFFFF},
      {"", 32, std::nullopt},
      {"-", 32, std::nullopt},
      {"+-1", 32, std::nullopt},
      {"_1", 32, std::nullopt},
      {"1_", 32, std::nullopt},
      {"1__0", 32, std::nullopt},
      {"0x", 32, std::nullopt},
      {"0x_1", 32, std::nullopt},
      {"0_x1", 32, std::nullopt},
      {"0X1", 32, std::nullopt},
      {"1.0", 32, std::nullopt},
      {"0xg", 32, std::nullopt},
      {"$1", 32, std::nullopt},
  };
  for (const IntCase& c : cases) {
    // Each row is its own range of one because the lambda needs that row's width. It also means
    // that a failed ASSERT ends only this row's call, and the remaining rows still run.
    expect_cases(&c, &c + 1, [&](std::string_view t) { return parse_integer(t, c.width); });
  }
}

TEST(TextLiterals, UnsignedTakesNoSign) {
  EXPECT_EQ(parse_unsigned("4294967295", 32), 0xFFFFFFFFu);
  EXPECT_EQ(parse_unsigned("0x1_0000", 32), 0x10000u);
  EXPECT_EQ(parse_unsigned("4294967296", 32), std::unexpected(kOutOfRange));
  EXPECT_EQ(parse_unsigned("+1", 32), std::unexpected(kMalformed));
  // The sign itself is refused: the value of "-0" would fit, yet the result is Malformed and not
  // zero.
  EXPECT_EQ(parse_unsigned("-0", 32), std::unexpected(kMalformed));
}

struct F32Case {
  const char* text;
  // Raw bits rather than a float, because comparing floats would treat 0 and -0 as equal and a NaN
  // as unequal to itself, hiding the sign and payload.
  std::optional<uint32_t> bits;
  LiteralError error = kMalformed;
};

TEST(TextLiterals, Float32) {
  // For 1.5 the sign is 0, the biased exponent 127 and the fraction 0x400000, which gives
  // 0x3FC00000. Underflow is accepted and gives a zero that keeps its sign, while overflow is
  // refused; only the word `inf` yields infinity. A NaN payload must lie in 1 to 0x7FFFFF: plain
  // `nan` sets just the top fraction bit, and `nan:0x1` gives 0x7F800001.
  const F32Case cases[] = {
      {"0", 0x00000000},
      {"-0", 0x80000000},
      {"+0.0", 0x00000000},
      {"1", 0x3F800000},
      {"0.5", 0x3F000000},
      {"1.5", 0x3FC00000},
      {"1.e5", 0x47C35000},  // 100000
      {"1E+5", 0x47C35000},
      {"1_0.0_0e0_1", 0x42C80000},  // 100
      {"0x1.8p1", 0x40400000},      // 3
      {"0x1P-1", 0x3F000000},
      {"0x.8", std::nullopt},
      {"0x1.", 0x3F800000},
      {"0xA", 0x41200000},  // 10, a hex integer read as a float
      // 2^24 + 1 and 2^24 + 3 lie halfway between neighbours: ties go to the even significand.
      {"16777217", 0x4B800000},
      {"16777219", 0x4B800002},
      {"0x1p-149", 0x00000001},  // smallest subnormal
      {"0x1p-150", 0x00000000},  // half of it: ties to even, zero
      {"0x1.000002p-150", 0x00000001},
      {"-0x1p-150", 0x80000000},
      {"0x1p-126", 0x00800000},         // smallest normal
      {"0x1.fffffcp-127", 0x007FFFFF},  // largest subnormal
      {"0x1.fffffep-127", 0x00800000},  // tie above it, odd below: up to the smallest normal
      {"0x1.fffffep127", 0x7F7FFFFF},
      {"0x1.fffffefffffffffffp127", 0x7F7FFFFF},
      {"0x1.ffffffp127", std::nullopt, kOutOfRange},  // max + half ulp ties to infinity
      {"0x1p128", std::nullopt, kOutOfRange},
      // The same boundary in decimal: 2^128 - 2^103 is max + half an ulp.
      {"340282356779733661637539395458142568447", 0x7F7FFFFF},
      {"340282356779733661637539395458142568448", std::nullopt, kOutOfRange},
      {"1e39", std::nullopt, kOutOfRange},
      {"1e-50", 0x00000000},
      {"1e-1000000000000", 0x00000000},
      {"1e1000000000000", std::nullopt, kOutOfRange},
      {"inf", 0x7F800000},
      {"-inf", 0xFF800000},
      {"nan", 0x7FC00000},
      {"-nan", 0xFFC00000},
      {"+nan:0x1", 0x7F800001},
      {"nan:0x7f_ffff", 0x7FFFFFFF},
      {"-nan:0x200000", 0xFFA00000},
      {"nan:0x0", std::nullopt, kOutOfRange},
      {"nan:0x800000", std::nullopt, kOutOfRange},
      {"nan:1", std::nullopt},
      {"nan:0x", std::nullopt},
      {"NaN", std::nullopt},
      {"infinity", std::nullopt},
      {".5", std::nullopt},
      {"1.5_", std::nullopt},
      {"1._5", std::nullopt},
      {"1_.5", std::nullopt},
      {"1e", std::nullopt},
      {"1e_1", std::nullopt},
      {"1e+_1", std::nullopt},
      {"1.0e1_", std::nullopt},
      {"0x1p", std::nullopt},
      {"0x1_p1", std::nullopt},
      {"0x1p0x1", std::nullopt},
      {"1p1", std::nullopt},
      {"0x1e1", 0x43F08000},  // 0x1e1 = 481, an integer: `e` is a hex digit here
  };
  expect_cases(std::begin(cases), std::end(cases), parse_f32);
}

struct F64Case {
  // Owned text, unlike the f32 rows, because some cases are assembled at run time.
  std::string text;
  std::optional<uint64_t> bits;
  LiteralError error = kMalformed;
};

TEST(TextLiterals, Float64) {
  // This is 2^1024 - 2^970, exactly halfway between the largest finite double and 2^1024, so it
  // must be refused as a tie that rounds to infinity.
  const std::string max_plus_half_ulp =
      "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070963302864"
      "1669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447573027006985557136"
      "6959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  std::string max_plus_almost_half_ulp = max_plus_half_ulp;
  // The last digit goes from 2 to 1, so the integer is one less than the tie and must round down
  // to the largest finite double.
  max_plus_almost_half_ulp.back() = '1';
  // 2^53 + 1 is a tie (rounds down to even); a non-zero digit far past the 800 digits that are
  // kept exactly must still round it up.
  const std::string above_tie = "9007199254740993." + std::string(900, '0') + "1";
  // The same zeros without the final 1: trailing zeros alone must not count as a remainder that
  // breaks the tie.
  const std::string exact_tie = "9007199254740993." + std::string(900, '0');
  // Long runs of zeros must be balanced against the exponent before any range decision. The 1 in
  // the p1100 case is the 49th hex digit of the fraction, so the value is 2^(1100 - 196) = 2^904.
  // In the e5300 case it is decimal digit 5001, which leaves 10^299. Judged by their exponents
  // alone, both would overflow.
  const F64Case cases[] = {
      {"1", 0x3FF0000000000000},
      {"-2.5", 0xC004000000000000},
      {"0.1", 0x3FB999999999999A},
      {"9007199254740993", 0x4340000000000000},
      {"9007199254740995", 0x4340000000000002},
      {above_tie, 0x4340000000000001},
      {exact_tie, 0x4340000000000000},
      {"0x1.00000000000008p0", 0x3FF0000000000000},  // tie
      {"0x1.00000000000008" + std::string(60, '0') + "1p0", 0x3FF0000000000001},
      {"0x1.00000000000018p0", 0x3FF0000000000002},  // tie, odd below: up
      {"2.2250738585072011e-308", 0x000FFFFFFFFFFFFF},
      {"2.2250738585072012e-308", 0x0010000000000000},
      {"0x1p-1074", 0x0000000000000001},
      {"0x1p-1075", 0x0000000000000000},
      {"0x1.8p-1075", 0x0000000000000001},
      {"4.9406564584124654e-324", 0x0000000000000001},
      {"0x1.fffffffffffffp1023", 0x7FEFFFFFFFFFFFFF},
      {"1.7976931348623158e308", 0x7FEFFFFFFFFFFFFF},
      {max_plus_almost_half_ulp, 0x7FEFFFFFFFFFFFFF},
      {max_plus_half_ulp, std::nullopt, kOutOfRange},
      {"0x1p1024", std::nullopt, kOutOfRange},
      {"0x0.0000000000000000000000000000000000000000000000001p1100", 0x7870000000000000},
      {"0." + std::string(5000, '0') + "1e5300", 0x7E031CFD3999F7B0},  // 1e299
      {"nan", 0x7FF8000000000000},
      {"-nan:0xfffffffffffff", 0xFFFFFFFFFFFFFFFF},
      {"nan:0x10000000000000", std::nullopt, kOutOfRange},
      {"-inf", 0xFFF0000000000000},
  };
  expect_cases(std::begin(cases), std::end(cases),
               [](const std::string& t) { return parse_f64(t); });
}

}  // namespace
}  // namespace orvane::wasm::text
