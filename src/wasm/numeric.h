#pragma once
// Semantics of the numeric instructions, one inline function per opcode, named as in opcodes.h.
//
// Every value travels as its bit pattern: i32 and f32 as uint32_t, i64 and f64 as uint64_t, signed
// integers in two's complement. Floats are only materialised inside an operation, so nothing can
// quietly change their bits on the way (excess precision, signalling-NaN quieting on a register
// move). Contract results feed consensus, so every node must produce identical bits:
//  - an arithmetic operation whose result is a NaN returns the canonical NaN (positive, quiet, no
//    payload), never whatever the host CPU produced;
//  - abs, neg, copysign and the reinterprets are bit operations that keep a NaN's payload;
//  - rounding to an integral value is done on the bits, independent of the FPU's rounding mode.
// The arithmetic itself and the integer-to-float conversions are single IEEE operations in the
// default environment (round to nearest even, subnormals kept), which nothing in the node changes.
// Operations that can trap return Checked<T>; the interpreter raises the Trap it carries.

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <type_traits>

#include "wasm/trap.h"

namespace orvane::wasm::numeric {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the engine needs IEEE 754 binary32 and binary64");
// With excess precision (x87) an intermediate could be rounded twice and differ between nodes.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated in its own type");

template <class T>
using Checked = std::expected<T, Trap>;

inline constexpr uint32_t kCanonicalNanF32 = 0x7fc00000u;
inline constexpr uint64_t kCanonicalNanF64 = 0x7ff8000000000000u;

namespace detail {

// Layout of an IEEE binary format, keyed by the unsigned type that holds its bits.
template <class Bits>
struct Format;

template <>
struct Format<uint32_t> {
  using Float = float;
  static constexpr int kMantissaBits = 23;
  static constexpr int kExponentBias = 127;
  static constexpr uint32_t kCanonicalNan = kCanonicalNanF32;
};

template <>
struct Format<uint64_t> {
  using Float = double;
  static constexpr int kMantissaBits = 52;
  static constexpr int kExponentBias = 1023;
  static constexpr uint64_t kCanonicalNan = kCanonicalNanF64;
};

template <class Bits>
inline constexpr Bits kSignMask = Bits{1} << (sizeof(Bits) * 8 - 1);
template <class Bits>
inline constexpr Bits kMantissaMask = (Bits{1} << Format<Bits>::kMantissaBits) - 1;
template <class Bits>
inline constexpr Bits kInfinity = ~kSignMask<Bits> & ~kMantissaMask<Bits>;
template <class Bits>
inline constexpr Bits kOne = Bits{Format<Bits>::kExponentBias} << Format<Bits>::kMantissaBits;

template <class Bits>
constexpr bool is_nan(Bits a) {
  return (a & ~kSignMask<Bits>) > kInfinity<Bits>;
}

template <class Bits>
constexpr Bits canonicalize(Bits a) {
  return is_nan(a) ? Format<Bits>::kCanonicalNan : a;
}

constexpr float as_float(uint32_t a) { return std::bit_cast<float>(a); }
constexpr double as_float(uint64_t a) { return std::bit_cast<double>(a); }

// Bits of an arithmetic result, with any NaN replaced by the canonical one. At run time the test
// is made on the float itself (only a NaN is unequal to itself) and the replacement sits behind a
// branch the compiler may not turn into a select, so the result stays in its float register: a
// chain of float operations does not move each result to an integer register and back to compare
// its bits.
#if defined(__x86_64__)
#define ORVANE_FLOAT_REGISTER "+x"
#elif defined(__aarch64__)
#define ORVANE_FLOAT_REGISTER "+w"
#endif
template <class Bits>
constexpr Bits result_bits_of(typename Format<Bits>::Float x) {
#ifdef ORVANE_FLOAT_REGISTER
  if
    !consteval {
      if (x != x) [[unlikely]] {
        x = std::bit_cast<typename Format<Bits>::Float>(Format<Bits>::kCanonicalNan);
        asm volatile("" : ORVANE_FLOAT_REGISTER(x));
      }
      return std::bit_cast<Bits>(x);
    }
#endif
  return canonicalize(std::bit_cast<Bits>(x));
}
#undef ORVANE_FLOAT_REGISTER
constexpr uint32_t result_bits(float x) { return result_bits_of<uint32_t>(x); }
constexpr uint64_t result_bits(double x) { return result_bits_of<uint64_t>(x); }

// Exponent without bias; infinities and NaNs give a value above the mantissa width.
template <class Bits>
constexpr int unbiased_exponent(Bits a) {
  constexpr int kMantissaBits = Format<Bits>::kMantissaBits;
  return static_cast<int>((a & ~kSignMask<Bits>) >> kMantissaBits) - Format<Bits>::kExponentBias;
}

// The four roundings to an integral value share their shape: values of magnitude 2^mantissa and
// above (with infinities and NaNs) are already integral; below 1 the result is a signed 0 or 1;
// in between the fraction bits are cleared, first adding one unit to the magnitude when the
// rounding goes away from zero. Adding to the bit pattern carries into the exponent correctly.
enum class Rounding { TowardZero, Up, Down, NearestEven };

template <Rounding mode, class Bits>
constexpr Bits round_to_integral(Bits a) {
  const int e = unbiased_exponent(a);
  if (e >= Format<Bits>::kMantissaBits) return canonicalize(a);
  const Bits sign = a & kSignMask<Bits>;
  const bool negative = sign != 0;
  if (e < 0) {  // |a| < 1: the result is 0 or 1 with a's sign
    if ((a & ~kSignMask<Bits>) == 0) return a;
    bool away = false;
    if constexpr (mode == Rounding::Up) away = !negative;
    if constexpr (mode == Rounding::Down) away = negative;
    if constexpr (mode == Rounding::NearestEven)
      away = e == -1 && (a & kMantissaMask<Bits>) != 0;  // above 0.5
    return away ? (sign | kOne<Bits>) : sign;
  }
  const Bits fraction_mask = kMantissaMask<Bits> >> e;
  const Bits fraction = a & fraction_mask;
  if (fraction == 0) return a;
  const Bits unit = fraction_mask + 1;  // one unit of the integer part, at this exponent
  bool away = false;
  if constexpr (mode == Rounding::Up) away = !negative;
  if constexpr (mode == Rounding::Down) away = negative;
  if constexpr (mode == Rounding::NearestEven) {
    const Bits half = unit >> 1;
    // At e == 0 the integer part is the implicit leading 1, which is odd.
    const bool odd = e == 0 || (a & unit) != 0;
    away = fraction > half || (fraction == half && odd);
  }
  if (away) a += unit;
  return a & ~fraction_mask;
}

template <class Bits>
constexpr Bits float_min(Bits a, Bits b) {
  if (is_nan(a) || is_nan(b)) return Format<Bits>::kCanonicalNan;
  if (as_float(a) < as_float(b)) return a;
  if (as_float(b) < as_float(a)) return b;
  return a | b;  // equal: identical bits, or +0 and -0, where -0 is the smaller
}

template <class Bits>
constexpr Bits float_max(Bits a, Bits b) {
  if (is_nan(a) || is_nan(b)) return Format<Bits>::kCanonicalNan;
  if (as_float(a) > as_float(b)) return a;
  if (as_float(b) > as_float(a)) return b;
  return a & b;  // equal: identical bits, or +0 and -0, where +0 is the larger
}

template <class Bits>
constexpr Bits float_copysign(Bits magnitude, Bits sign) {
  return (magnitude & ~kSignMask<Bits>) | (sign & kSignMask<Bits>);
}

template <class Float>
constexpr Float power_of_two(int n) {
  Float r = 1;
  while (n-- > 0) r *= 2;
  return r;
}

// Range of a float-to-integer truncation: x converts iff it lies strictly between the integer
// type's minimum minus one and its maximum plus one. The upper bound, a power of two, is exact in
// every float format; the lower one is -1 or -2^(N-1) - 1, and where the latter is not
// representable no float lies between it and -2^(N-1), so -2^(N-1) itself is the inclusive bound.
template <class Int, class Float>
struct TruncRange {
  static constexpr Float upper = power_of_two<Float>(std::numeric_limits<Int>::digits);
  static constexpr Float min_value = std::is_signed_v<Int> ? -upper : Float{0};
  static constexpr Float below_min = min_value - 1;
  static constexpr bool lower_inclusive = below_min == min_value;

  static constexpr bool above_lower(Float x) {
    if constexpr (lower_inclusive) {
      return x >= min_value;
    } else {
      return x > below_min;
    }
  }
  static constexpr bool contains(Float x) { return above_lower(x) && x < upper; }
};

template <class Int, class Bits>
constexpr Checked<std::make_unsigned_t<Int>> truncate(Bits a) {
  using Range = TruncRange<Int, typename Format<Bits>::Float>;
  const auto x = as_float(a);
  if (!Range::contains(x)) [[unlikely]] {
    if (is_nan(a)) return std::unexpected(Trap::InvalidConversion);
    return std::unexpected(Trap::IntegerOverflow);
  }
  return static_cast<std::make_unsigned_t<Int>>(static_cast<Int>(x));
}

template <class Int, class Bits>
constexpr std::make_unsigned_t<Int> truncate_saturating(Bits a) {
  using Range = TruncRange<Int, typename Format<Bits>::Float>;
  using Result = std::make_unsigned_t<Int>;
  const auto x = as_float(a);
  if (Range::contains(x)) [[likely]]
    return static_cast<Result>(static_cast<Int>(x));
  if (is_nan(a)) return 0;
  if (x < 0) return static_cast<Result>(std::numeric_limits<Int>::min());
  return static_cast<Result>(std::numeric_limits<Int>::max());
}

template <class U>
constexpr Checked<U> divide_signed(U a, U b) {
  using S = std::make_signed_t<U>;
  if (b == 0) return std::unexpected(Trap::IntegerDivideByZero);
  if (static_cast<S>(a) == std::numeric_limits<S>::min() && static_cast<S>(b) == -1) {
    return std::unexpected(Trap::IntegerOverflow);
  }
  return static_cast<U>(static_cast<S>(a) / static_cast<S>(b));
}

template <class U>
constexpr Checked<U> remainder_signed(U a, U b) {
  using S = std::make_signed_t<U>;
  if (b == 0) return std::unexpected(Trap::IntegerDivideByZero);
  if (static_cast<S>(b) == -1) return 0;  // x rem -1 is 0; also keeps MIN % -1 from overflowing
  return static_cast<U>(static_cast<S>(a) % static_cast<S>(b));
}

template <class U>
constexpr Checked<U> divide_unsigned(U a, U b) {
  if (b == 0) return std::unexpected(Trap::IntegerDivideByZero);
  return a / b;
}

template <class U>
constexpr Checked<U> remainder_unsigned(U a, U b) {
  if (b == 0) return std::unexpected(Trap::IntegerDivideByZero);
  return a % b;
}

// Shift and rotate counts are taken modulo the operand width.
template <class U>
constexpr U shift_count(U b) {
  return b & (sizeof(U) * 8 - 1);
}

template <class U>
constexpr U shift_right_signed(U a, U b) {
  return static_cast<U>(static_cast<std::make_signed_t<U>>(a) >> shift_count(b));
}

template <class U>
constexpr bool less_signed(U a, U b) {
  return static_cast<std::make_signed_t<U>>(a) < static_cast<std::make_signed_t<U>>(b);
}

// Sign-extends the low `Narrow` part of a to the width of U.
template <class Narrow, class U>
constexpr U sign_extend(U a) {
  return static_cast<U>(static_cast<std::make_signed_t<U>>(static_cast<Narrow>(a)));
}

}  // namespace detail

// ---- i32 ----

constexpr uint32_t i32_eqz(uint32_t a) { return a == 0; }
constexpr uint32_t i32_eq(uint32_t a, uint32_t b) { return a == b; }
constexpr uint32_t i32_ne(uint32_t a, uint32_t b) { return a != b; }
constexpr uint32_t i32_lt_s(uint32_t a, uint32_t b) { return detail::less_signed(a, b); }
constexpr uint32_t i32_lt_u(uint32_t a, uint32_t b) { return a < b; }
constexpr uint32_t i32_gt_s(uint32_t a, uint32_t b) { return detail::less_signed(b, a); }
constexpr uint32_t i32_gt_u(uint32_t a, uint32_t b) { return a > b; }
constexpr uint32_t i32_le_s(uint32_t a, uint32_t b) { return !detail::less_signed(b, a); }
constexpr uint32_t i32_le_u(uint32_t a, uint32_t b) { return a <= b; }
constexpr uint32_t i32_ge_s(uint32_t a, uint32_t b) { return !detail::less_signed(a, b); }
constexpr uint32_t i32_ge_u(uint32_t a, uint32_t b) { return a >= b; }

constexpr uint32_t i32_clz(uint32_t a) { return static_cast<uint32_t>(std::countl_zero(a)); }
constexpr uint32_t i32_ctz(uint32_t a) { return static_cast<uint32_t>(std::countr_zero(a)); }
constexpr uint32_t i32_popcnt(uint32_t a) { return static_cast<uint32_t>(std::popcount(a)); }
constexpr uint32_t i32_add(uint32_t a, uint32_t b) { return a + b; }
constexpr uint32_t i32_sub(uint32_t a, uint32_t b) { return a - b; }
constexpr uint32_t i32_mul(uint32_t a, uint32_t b) { return a * b; }
constexpr Checked<uint32_t> i32_div_s(uint32_t a, uint32_t b) {
  return detail::divide_signed(a, b);
}
constexpr Checked<uint32_t> i32_div_u(uint32_t a, uint32_t b) {
  return detail::divide_unsigned(a, b);
}
constexpr Checked<uint32_t> i32_rem_s(uint32_t a, uint32_t b) {
  return detail::remainder_signed(a, b);
}
constexpr Checked<uint32_t> i32_rem_u(uint32_t a, uint32_t b) {
  return detail::remainder_unsigned(a, b);
}
constexpr uint32_t i32_and(uint32_t a, uint32_t b) { return a & b; }
constexpr uint32_t i32_or(uint32_t a, uint32_t b) { return a | b; }
constexpr uint32_t i32_xor(uint32_t a, uint32_t b) { return a ^ b; }
constexpr uint32_t i32_shl(uint32_t a, uint32_t b) { return a << detail::shift_count(b); }
constexpr uint32_t i32_shr_s(uint32_t a, uint32_t b) { return detail::shift_right_signed(a, b); }
constexpr uint32_t i32_shr_u(uint32_t a, uint32_t b) { return a >> detail::shift_count(b); }
constexpr uint32_t i32_rotl(uint32_t a, uint32_t b) {
  return std::rotl(a, static_cast<int>(detail::shift_count(b)));
}
constexpr uint32_t i32_rotr(uint32_t a, uint32_t b) {
  return std::rotr(a, static_cast<int>(detail::shift_count(b)));
}

constexpr uint32_t i32_extend8_s(uint32_t a) { return detail::sign_extend<int8_t>(a); }
constexpr uint32_t i32_extend16_s(uint32_t a) { return detail::sign_extend<int16_t>(a); }
constexpr uint32_t i32_wrap_i64(uint64_t a) { return static_cast<uint32_t>(a); }

// ---- i64 ----

constexpr uint32_t i64_eqz(uint64_t a) { return a == 0; }
constexpr uint32_t i64_eq(uint64_t a, uint64_t b) { return a == b; }
constexpr uint32_t i64_ne(uint64_t a, uint64_t b) { return a != b; }
constexpr uint32_t i64_lt_s(uint64_t a, uint64_t b) { return detail::less_signed(a, b); }
constexpr uint32_t i64_lt_u(uint64_t a, uint64_t b) { return a < b; }
constexpr uint32_t i64_gt_s(uint64_t a, uint64_t b) { return detail::less_signed(b, a); }
constexpr uint32_t i64_gt_u(uint64_t a, uint64_t b) { return a > b; }
constexpr uint32_t i64_le_s(uint64_t a, uint64_t b) { return !detail::less_signed(b, a); }
constexpr uint32_t i64_le_u(uint64_t a, uint64_t b) { return a <= b; }
constexpr uint32_t i64_ge_s(uint64_t a, uint64_t b) { return !detail::less_signed(a, b); }
constexpr uint32_t i64_ge_u(uint64_t a, uint64_t b) { return a >= b; }

constexpr uint64_t i64_clz(uint64_t a) { return static_cast<uint64_t>(std::countl_zero(a)); }
constexpr uint64_t i64_ctz(uint64_t a) { return static_cast<uint64_t>(std::countr_zero(a)); }
constexpr uint64_t i64_popcnt(uint64_t a) { return static_cast<uint64_t>(std::popcount(a)); }
constexpr uint64_t i64_add(uint64_t a, uint64_t b) { return a + b; }
constexpr uint64_t i64_sub(uint64_t a, uint64_t b) { return a - b; }
constexpr uint64_t i64_mul(uint64_t a, uint64_t b) { return a * b; }
constexpr Checked<uint64_t> i64_div_s(uint64_t a, uint64_t b) {
  return detail::divide_signed(a, b);
}
constexpr Checked<uint64_t> i64_div_u(uint64_t a, uint64_t b) {
  return detail::divide_unsigned(a, b);
}
constexpr Checked<uint64_t> i64_rem_s(uint64_t a, uint64_t b) {
  return detail::remainder_signed(a, b);
}
constexpr Checked<uint64_t> i64_rem_u(uint64_t a, uint64_t b) {
  return detail::remainder_unsigned(a, b);
}
constexpr uint64_t i64_and(uint64_t a, uint64_t b) { return a & b; }
constexpr uint64_t i64_or(uint64_t a, uint64_t b) { return a | b; }
constexpr uint64_t i64_xor(uint64_t a, uint64_t b) { return a ^ b; }
constexpr uint64_t i64_shl(uint64_t a, uint64_t b) { return a << detail::shift_count(b); }
constexpr uint64_t i64_shr_s(uint64_t a, uint64_t b) { return detail::shift_right_signed(a, b); }
constexpr uint64_t i64_shr_u(uint64_t a, uint64_t b) { return a >> detail::shift_count(b); }
constexpr uint64_t i64_rotl(uint64_t a, uint64_t b) {
  return std::rotl(a, static_cast<int>(detail::shift_count(b)));
}
constexpr uint64_t i64_rotr(uint64_t a, uint64_t b) {
  return std::rotr(a, static_cast<int>(detail::shift_count(b)));
}

constexpr uint64_t i64_extend8_s(uint64_t a) { return detail::sign_extend<int8_t>(a); }
constexpr uint64_t i64_extend16_s(uint64_t a) { return detail::sign_extend<int16_t>(a); }
constexpr uint64_t i64_extend32_s(uint64_t a) { return detail::sign_extend<int32_t>(a); }
constexpr uint64_t i64_extend_i32_s(uint32_t a) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)));
}
constexpr uint64_t i64_extend_i32_u(uint32_t a) { return a; }

// ---- f32 ----

constexpr uint32_t f32_eq(uint32_t a, uint32_t b) {
  return detail::as_float(a) == detail::as_float(b);
}
constexpr uint32_t f32_ne(uint32_t a, uint32_t b) {
  return detail::as_float(a) != detail::as_float(b);
}
constexpr uint32_t f32_lt(uint32_t a, uint32_t b) {
  return detail::as_float(a) < detail::as_float(b);
}
constexpr uint32_t f32_gt(uint32_t a, uint32_t b) {
  return detail::as_float(a) > detail::as_float(b);
}
constexpr uint32_t f32_le(uint32_t a, uint32_t b) {
  return detail::as_float(a) <= detail::as_float(b);
}
constexpr uint32_t f32_ge(uint32_t a, uint32_t b) {
  return detail::as_float(a) >= detail::as_float(b);
}

constexpr uint32_t f32_abs(uint32_t a) { return a & ~detail::kSignMask<uint32_t>; }
constexpr uint32_t f32_neg(uint32_t a) { return a ^ detail::kSignMask<uint32_t>; }
constexpr uint32_t f32_copysign(uint32_t a, uint32_t b) { return detail::float_copysign(a, b); }
constexpr uint32_t f32_ceil(uint32_t a) {
  return detail::round_to_integral<detail::Rounding::Up>(a);
}
constexpr uint32_t f32_floor(uint32_t a) {
  return detail::round_to_integral<detail::Rounding::Down>(a);
}
constexpr uint32_t f32_trunc(uint32_t a) {
  return detail::round_to_integral<detail::Rounding::TowardZero>(a);
}
constexpr uint32_t f32_nearest(uint32_t a) {
  return detail::round_to_integral<detail::Rounding::NearestEven>(a);
}
inline uint32_t f32_sqrt(uint32_t a) { return detail::result_bits(std::sqrt(detail::as_float(a))); }
constexpr uint32_t f32_add(uint32_t a, uint32_t b) {
  return detail::result_bits(detail::as_float(a) + detail::as_float(b));
}
constexpr uint32_t f32_sub(uint32_t a, uint32_t b) {
  return detail::result_bits(detail::as_float(a) - detail::as_float(b));
}
constexpr uint32_t f32_mul(uint32_t a, uint32_t b) {
  return detail::result_bits(detail::as_float(a) * detail::as_float(b));
}
constexpr uint32_t f32_div(uint32_t a, uint32_t b) {
  return detail::result_bits(detail::as_float(a) / detail::as_float(b));
}
constexpr uint32_t f32_min(uint32_t a, uint32_t b) { return detail::float_min(a, b); }
constexpr uint32_t f32_max(uint32_t a, uint32_t b) { return detail::float_max(a, b); }

constexpr uint32_t f32_convert_i32_s(uint32_t a) {
  return std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(a)));
}
constexpr uint32_t f32_convert_i32_u(uint32_t a) {
  return std::bit_cast<uint32_t>(static_cast<float>(a));
}
constexpr uint32_t f32_convert_i64_s(uint64_t a) {
  return std::bit_cast<uint32_t>(static_cast<float>(static_cast<int64_t>(a)));
}
// One correctly rounded step from 64 bits to float; going through double would round twice.
constexpr uint32_t f32_convert_i64_u(uint64_t a) {
  return std::bit_cast<uint32_t>(static_cast<float>(a));
}
constexpr uint32_t f32_demote_f64(uint64_t a) {
  return detail::result_bits(static_cast<float>(detail::as_float(a)));
}
constexpr uint32_t f32_reinterpret_i32(uint32_t a) { return a; }

// ---- f64 ----

constexpr uint32_t f64_eq(uint64_t a, uint64_t b) {
  return detail::as_float(a) == detail::as_float(b);
}
constexpr uint32_t f64_ne(uint64_t a, uint64_t b) {
  return detail::as_float(a) != detail::as_float(b);
}
constexpr uint32_t f64_lt(uint64_t a, uint64_t b) {
  return detail::as_float(a) < detail::as_float(b);
}
constexpr uint32_t f64_gt(uint64_t a, uint64_t b) {
  return detail::as_float(a) > detail::as_float(b);
}
constexpr uint32_t f64_le(uint64_t a, uint64_t b) {
  return detail::as_float(a) <= detail::as_float(b);
}
constexpr uint32_t f64_ge(uint64_t a, uint64_t b) {
  return detail::as_float(a) >= detail::as_float(b);
}

constexpr uint64_t f64_abs(uint64_t a) { return a & ~detail::kSignMask<uint64_t>; }
constexpr uint64_t f64_neg(uint64_t a) { return a ^ detail::kSignMask<uint64_t>; }
constexpr uint64_t f64_copysign(uint64_t a, uint64_t b) { return detail::float_copysign(a, b); }
constexpr uint64_t f64_ceil(uint64_t a) {
  return detail::round_to_integral<detail::Rounding::Up>(a);
}
constexpr uint64_t f64_floor(uint64_t a) {
  return detail::round_to_integral<detail::Rounding::Down>(a);
}
constexpr uint64_t f64_trunc(uint64_t a) {
  return detail::round_to_integral<detail::Rounding::TowardZero>(a);
}
constexpr uint64_t f64_nearest(uint64_t a) {
  return detail::round_to_integral<detail::Rounding::NearestEven>(a);
}
inline uint64_t f64_sqrt(uint64_t a) { return detail::result_bits(std::sqrt(detail::as_float(a))); }
constexpr uint64_t f64_add(uint64_t a, uint64_t b) {
  return detail::result_bits(detail::as_float(a) + detail::as_float(b));
}
constexpr uint64_t f64_sub(uint64_t a, uint64_t b) {
  return detail::result_bits(detail::as_float(a) - detail::as_float(b));
}
constexpr uint64_t f64_mul(uint64_t a, uint64_t b) {
  return detail::result_bits(detail::as_float(a) * detail::as_float(b));
}
constexpr uint64_t f64_div(uint64_t a, uint64_t b) {
  return detail::result_bits(detail::as_float(a) / detail::as_float(b));
}
constexpr uint64_t f64_min(uint64_t a, uint64_t b) { return detail::float_min(a, b); }
constexpr uint64_t f64_max(uint64_t a, uint64_t b) { return detail::float_max(a, b); }

constexpr uint64_t f64_convert_i32_s(uint32_t a) {
  return std::bit_cast<uint64_t>(static_cast<double>(static_cast<int32_t>(a)));
}
constexpr uint64_t f64_convert_i32_u(uint32_t a) {
  return std::bit_cast<uint64_t>(static_cast<double>(a));
}
constexpr uint64_t f64_convert_i64_s(uint64_t a) {
  return std::bit_cast<uint64_t>(static_cast<double>(static_cast<int64_t>(a)));
}
constexpr uint64_t f64_convert_i64_u(uint64_t a) {
  return std::bit_cast<uint64_t>(static_cast<double>(a));
}
// Widening is exact; only a NaN changes (to the canonical one).
constexpr uint64_t f64_promote_f32(uint32_t a) {
  return detail::result_bits(static_cast<double>(detail::as_float(a)));
}
constexpr uint64_t f64_reinterpret_i64(uint64_t a) { return a; }

constexpr uint32_t i32_reinterpret_f32(uint32_t a) { return a; }
constexpr uint64_t i64_reinterpret_f64(uint64_t a) { return a; }

// ---- float to integer ----
// The trapping forms fail with "invalid conversion to integer" on NaN and "integer overflow" when
// the truncated value does not fit; the saturating forms clamp instead and turn NaN into 0.

constexpr Checked<uint32_t> i32_trunc_f32_s(uint32_t a) { return detail::truncate<int32_t>(a); }
constexpr Checked<uint32_t> i32_trunc_f32_u(uint32_t a) { return detail::truncate<uint32_t>(a); }
constexpr Checked<uint32_t> i32_trunc_f64_s(uint64_t a) { return detail::truncate<int32_t>(a); }
constexpr Checked<uint32_t> i32_trunc_f64_u(uint64_t a) { return detail::truncate<uint32_t>(a); }
constexpr Checked<uint64_t> i64_trunc_f32_s(uint32_t a) { return detail::truncate<int64_t>(a); }
constexpr Checked<uint64_t> i64_trunc_f32_u(uint32_t a) { return detail::truncate<uint64_t>(a); }
constexpr Checked<uint64_t> i64_trunc_f64_s(uint64_t a) { return detail::truncate<int64_t>(a); }
constexpr Checked<uint64_t> i64_trunc_f64_u(uint64_t a) { return detail::truncate<uint64_t>(a); }

constexpr uint32_t i32_trunc_sat_f32_s(uint32_t a) {
  return detail::truncate_saturating<int32_t>(a);
}
constexpr uint32_t i32_trunc_sat_f32_u(uint32_t a) {
  return detail::truncate_saturating<uint32_t>(a);
}
constexpr uint32_t i32_trunc_sat_f64_s(uint64_t a) {
  return detail::truncate_saturating<int32_t>(a);
}
constexpr uint32_t i32_trunc_sat_f64_u(uint64_t a) {
  return detail::truncate_saturating<uint32_t>(a);
}
constexpr uint64_t i64_trunc_sat_f32_s(uint32_t a) {
  return detail::truncate_saturating<int64_t>(a);
}
constexpr uint64_t i64_trunc_sat_f32_u(uint32_t a) {
  return detail::truncate_saturating<uint64_t>(a);
}
constexpr uint64_t i64_trunc_sat_f64_s(uint64_t a) {
  return detail::truncate_saturating<int64_t>(a);
}
constexpr uint64_t i64_trunc_sat_f64_u(uint64_t a) {
  return detail::truncate_saturating<uint64_t>(a);
}

}  // namespace orvane::wasm::numeric
