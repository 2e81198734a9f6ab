/*
 * Converts number literals to bit patterns, with exact integer arithmetic in place of the host's
 * floating point. Integers go through parse_magnitude, after which the public functions apply the
 * sign and width rules. For floats, parse_float gathers the digits and an exponent, builds two Big
 * integers whose quotient is exactly the value, and has round_quotient round once into the target
 * format. Errors travel as LiteralError: Malformed for bad syntax, OutOfRange for a well-formed
 * value that does not fit.
 */
#include "wasm/text/literals.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace orvane::wasm::text {

namespace {

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads digit ('_'? digit)* at `pos` into `digits` (values, not characters). False when no digit
// starts the run or an underscore is not followed by a digit.
bool scan_digits(std::string_view s, size_t& pos, bool hex, std::string& digits) {
  // Rejects a leading underscore; the test in the loop rejects a doubled or trailing one. `digits`
  // is appended to, not cleared, which lets parse_float run the fraction digits on after the
  // integer digits.
  if (pos >= s.size() || digit_value(s[pos], hex) < 0) return false;
  while (pos < s.size()) {
    if (s[pos] == '_') {
      if (pos + 1 >= s.size() || digit_value(s[pos + 1], hex) < 0) return false;
      ++pos;
    }
    const int d = digit_value(s[pos], hex);
    if (d < 0) break;
    digits += static_cast<char>(d);
    ++pos;
  }
  return true;
}

struct Magnitude {
  uint64_t value = 0;
  bool overflow = false;  // at least 2^64
};

// Takes no sign, and only a lowercase 0x prefix selects hex. The whole text must be consumed.
// Overflow is returned as a flag rather than an error, so callers must test it before they use the
// value.
Literal<Magnitude> parse_magnitude(std::string_view s) {
  const bool hex = s.size() >= 2 && s[0] == '0' && s[1] == 'x';
  size_t pos = hex ? 2 : 0;
  std::string digits;
  if (!scan_digits(s, pos, hex, digits) || pos != s.size())
    return std::unexpected(LiteralError::Malformed);
  const unsigned base = hex ? 16 : 10;
  Magnitude m;
  for (const unsigned char d : digits) {
    const auto digit = static_cast<uint64_t>(d);
    // Tests before multiplying, so nothing wraps. For 18446744073709551616 the last step has value
    // 1844674407370955161 and digit 6; the bound is 1844674407370955160, so overflow is set. The
    // loop goes on afterwards and `value` no longer means anything.
    if (m.value > (UINT64_MAX - digit) / base) {
      m.overflow = true;
    } else {
      m.value = m.value * base + digit;
    }
  }
  return m;
}

// Arbitrary-precision unsigned integer, just enough for exact float conversion.
struct Big {
  // Zero is the empty vector. compare and bit_length rely on the top limb being non-zero, so
  // operations that can clear it must trim.
  std::vector<uint32_t> limbs;  // little-endian, no leading zero limb

  bool is_zero() const { return limbs.empty(); }
  size_t bit_length() const {
    if (limbs.empty()) return 0;
    return (limbs.size() - 1) * 32 + (32 - static_cast<size_t>(__builtin_clz(limbs.back())));
  }
  void mul_add(uint32_t mul, uint32_t add) {
    // The carry fits: (2^32 - 1)^2 plus a 32-bit carry stays below 2^64. Multiplying zero and
    // adding 0 pushes no limb, which keeps zero empty.
    uint64_t carry = add;
    for (uint32_t& l : limbs) {
      const uint64_t v = static_cast<uint64_t>(l) * mul + carry;
      l = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  void shift_left(size_t bits) {
    if (limbs.empty() || bits == 0) return;
    const size_t words = bits / 32, rest = bits % 32;
    // The partial shift is skipped when `rest` is 0, since shifting a 32-bit limb right by 32
    // would be undefined.
    if (rest != 0) {
      uint32_t carry = 0;
      for (uint32_t& l : limbs) {
        const uint32_t next = l >> (32 - rest);
        l = (l << rest) | carry;
        carry = next;
      }
      if (carry != 0) limbs.push_back(carry);
    }
    limbs.insert(limbs.begin(), words, 0);
  }
  void shift_right_one() {
    for (size_t i = 0; i < limbs.size(); ++i) {
      limbs[i] >>= 1;
      if (i + 1 < limbs.size()) limbs[i] |= limbs[i + 1] << 31;
    }
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
  void subtract(const Big& b) {  // requires *this >= b
    int64_t borrow = 0;
    for (size_t i = 0; i < limbs.size(); ++i) {
      // Signed 64-bit arithmetic makes a negative difference visible; adding 2^32 then gives the
      // limb and the borrow goes to the next one. If b were larger, the final borrow would be
      // lost.
      int64_t v = static_cast<int64_t>(limbs[i]) - borrow - (i < b.limbs.size() ? b.limbs[i] : 0);
      borrow = v < 0 ? 1 : 0;
      limbs[i] = static_cast<uint32_t>(v + (borrow << 32));
    }
    while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  }
};

// Comparing sizes first is valid only because neither number has leading zero limbs.
int compare(const Big& a, const Big& b) {
  if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
  for (size_t i = a.limbs.size(); i-- > 0;) {
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  }
  return 0;
}

Big from_digits(const std::string& digits, unsigned base) {
  Big b;
  for (char d : digits) b.mul_add(base, static_cast<uint32_t>(d));
  return b;
}

Big power_of_ten(int64_t n) {
  Big b;
  b.limbs.push_back(1);
  // Takes nine places at a time because 10^9 is the largest power of ten that fits a 32-bit
  // multiplier.
  for (; n >= 9; n -= 9) b.mul_add(1000000000u, 0);
  for (; n > 0; --n) b.mul_add(10, 0);
  return b;
}

struct Format {
  int mantissa_bits;  // stored fraction bits
  int exponent_bits;
};

// Rounds a / b (a > 0) to the nearest float of `f`, ties to even. Unexpected on overflow.
Literal<uint64_t> round_quotient(Big a, Big b, Format f) {
  // Counts the implicit leading bit too. With 23 and 8 bits this gives precision 24, bias 127 and
  // a minimum exponent of -126.
  const int64_t precision = f.mantissa_bits + 1;
  const int64_t bias = (int64_t{1} << (f.exponent_bits - 1)) - 1;
  const int64_t min_exponent = 1 - bias;
  // e = floor(log2(a / b)).
  int64_t e = static_cast<int64_t>(a.bit_length()) - static_cast<int64_t>(b.bit_length());
  {
    // The bit lengths alone leave e either exact or one too high. For 5 / 3 they are 3 and 2, so e
    // starts at 1; 5 is less than 3 * 2, so e drops to 0.
    Big lhs = a, rhs = b;
    if (e >= 0) {
      rhs.shift_left(static_cast<size_t>(e));
    } else {
      lhs.shift_left(static_cast<size_t>(-e));
    }
    if (compare(lhs, rhs) < 0) --e;
  }
  // Units of the last place at that binade (fixed at the subnormal one below it).
  int64_t ulp = std::max(e, min_exponent) - (precision - 1);
  // Divides the value by 2^ulp, so the integer part of a / b becomes the mantissa. Shifting one
  // side or the other left keeps both exact.
  if (ulp >= 0) {
    b.shift_left(static_cast<size_t>(ulp));
  } else {
    a.shift_left(static_cast<size_t>(-ulp));
  }
  // The quotient has at most `precision` bits; find it by shift and subtract.
  uint64_t q = 0;
  Big divisor = b;
  // Starts one bit above the widest quotient, and each turn halves the divisor, so at step i it is
  // exactly b * 2^i. The loop leaves the remainder, smaller than b, in `a` for the rounding test.
  divisor.shift_left(static_cast<size_t>(precision));
  for (int64_t i = precision; i >= 0; --i) {
    if (compare(a, divisor) >= 0) {
      a.subtract(divisor);
      q |= uint64_t{1} << i;
    }
    divisor.shift_right_one();
  }
  Big twice_rest = a;
  twice_rest.shift_left(1);
  const int half = compare(twice_rest, b);
  if (half > 0 || (half == 0 && (q & 1) != 0)) ++q;
  // Rounding up can carry into a new bit. For f32, 16777215.5 is a tie with odd q = 16777215, so q
  // becomes 2^24 and is stored as 2^23 with the next larger unit.
  if (q == (uint64_t{1} << precision)) {
    q >>= 1;
    ++ulp;
  }
  uint64_t biased = 0;
  uint64_t fraction = q;
  // A smaller q is zero or subnormal and keeps biased exponent 0. Otherwise the implicit bit is
  // removed: for 1.0 in f32, q is 2^23 and ulp is -23, giving exponent 127, fraction 0 and bits
  // 0x3F800000.
  if (q >= (uint64_t{1} << (precision - 1))) {
    biased = static_cast<uint64_t>(ulp + (precision - 1) + bias);
    fraction = q - (uint64_t{1} << (precision - 1));
  }
  // The all-ones exponent belongs to infinity and NaN, so a finite literal that rounds past the
  // largest float is an error, not infinity.
  if (biased >= (uint64_t{1} << f.exponent_bits) - 1)
    return std::unexpected(LiteralError::OutOfRange);
  return (biased << f.mantissa_bits) | fraction;
}

// Keeps the leading `keep` digits; dropped non-zero digits leave a trailing 1 so that rounding
// still sees the value as above any halfway point the kept digits could form. Returns how many
// digit places the value was shortened by (to add to its exponent).
int64_t truncate_digits(std::string& digits, size_t keep) {
  // With keep 3, the digits 1 2 3 4 5 become 1 2 3 1 and the result is 1, not 2, because the added
  // 1 takes up a place itself.
  if (digits.size() <= keep) return 0;
  const bool sticky = std::any_of(digits.begin() + static_cast<ptrdiff_t>(keep), digits.end(),
                                  [](char d) { return d != 0; });
  const auto dropped = static_cast<int64_t>(digits.size() - keep);
  digits.resize(keep);
  if (!sticky) return dropped;
  digits += static_cast<char>(1);
  return dropped - 1;
}

void strip_leading_zeros(std::string& digits) {
  // Digits are stored as values, so zero is the character '\0', not '0'. An all-zero run becomes
  // empty.
  const size_t first = digits.find_first_not_of('\0');
  digits.erase(0, first == std::string::npos ? digits.size() : first);
}

Literal<uint64_t> parse_float(std::string_view s, Format f) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t sign = negative ? uint64_t{1} << (f.mantissa_bits + f.exponent_bits) : 0;
  const uint64_t infinity = ((uint64_t{1} << f.exponent_bits) - 1) << f.mantissa_bits;
  if (s == "inf") return sign | infinity;
  // Sets only the top fraction bit, which for f32 gives 0x7FC00000.
  if (s == "nan") return sign | infinity | (uint64_t{1} << (f.mantissa_bits - 1));
  if (s.starts_with("nan:0x")) {
    auto payload = parse_magnitude(s.substr(4));
    if (!payload) return std::unexpected(payload.error());
    // A zero payload would be the bit pattern of infinity, and one of 2^mantissa_bits or more
    // would spill into the exponent.
    if (payload->overflow || payload->value == 0 ||
        payload->value >= (uint64_t{1} << f.mantissa_bits)) {
      return std::unexpected(LiteralError::OutOfRange);
    }
    return sign | infinity | payload->value;
  }
  const bool hex = s.starts_with("0x");
  size_t pos = hex ? 2 : 0;
  std::string digits;
  if (!scan_digits(s, pos, hex, digits)) return std::unexpected(LiteralError::Malformed);
  int64_t fraction_digits = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Digits after the point are optional, so "1." is accepted. 1.25 yields digits 1 2 5 with
    // fraction_digits 2.
    if (pos < s.size() && digit_value(s[pos], hex) >= 0) {
      const size_t before = digits.size();
      if (!scan_digits(s, pos, hex, digits)) return std::unexpected(LiteralError::Malformed);
      fraction_digits = static_cast<int64_t>(digits.size() - before);
    }
  }
  int64_t exponent = 0;
  if (pos < s.size() &&
      (hex ? (s[pos] == 'p' || s[pos] == 'P') : (s[pos] == 'e' || s[pos] == 'E'))) {
    ++pos;
    bool exponent_negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) exponent_negative = s[pos++] == '-';
    std::string exponent_digits;
    if (!scan_digits(s, pos, false, exponent_digits))
      return std::unexpected(LiteralError::Malformed);
    // The cap keeps a long exponent from overflowing int64_t.
    for (char d : exponent_digits) exponent = std::min<int64_t>(exponent * 10 + d, 10'000'000'000);
    if (exponent_negative) exponent = -exponent;
  }
  if (pos != s.size()) return std::unexpected(LiteralError::Malformed);

  // value = digits * base^scale, base 10 (scale in decimal places) or 2 (scale in bits).
  strip_leading_zeros(digits);
  // Returns zero with its sign kept. round_quotient needs a > 0, so zero must not get that far.
  if (digits.empty()) return sign;
  int64_t scale;
  Big a, b;
  b.limbs.push_back(1);
  if (hex) {
    // A hex digit is worth four bits. 0x1.8p1 has digits 1 8 and scale 1 - 4 = -3, so it becomes
    // 24 / 8 = 3.
    scale = exponent - 4 * fraction_digits + 4 * truncate_digits(digits, 40);
    const int64_t top = 4 * static_cast<int64_t>(digits.size()) + scale;
    // The leading digit is non-zero, so the value lies between 2^(top - 4) and 2^top. Past these
    // bounds it overflows or rounds to zero in both formats, and leaving early keeps the shifts
    // small.
    if (top > 1100) return std::unexpected(LiteralError::OutOfRange);
    if (top < -1200) return sign;
    a = from_digits(digits, 16);
    if (scale >= 0) {
      a.shift_left(static_cast<size_t>(scale));
    } else {
      b.shift_left(static_cast<size_t>(-scale));
    }
  } else {
    // No halfway point between neighbouring doubles needs 800 significant digits, so cutting there
    // with a sticky digit does not change the rounding.
    scale = exponent - fraction_digits + truncate_digits(digits, 800);
    const int64_t top = static_cast<int64_t>(digits.size()) + scale;  // value < 10^top
    if (top > 400) return std::unexpected(LiteralError::OutOfRange);
    if (top < -400) return sign;
    a = from_digits(digits, 10);
    if (scale >= 0) {
      Big p = power_of_ten(scale);
      // a *= p, schoolbook.
      std::vector<uint64_t> product(a.limbs.size() + p.limbs.size() + 1, 0);
      for (size_t i = 0; i < a.limbs.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; j < p.limbs.size(); ++j) {
          // Cannot overflow: (2^32 - 1)^2 plus two 32-bit terms is at most 2^64 - 1.
          const uint64_t v =
              static_cast<uint64_t>(a.limbs[i]) * p.limbs[j] + product[i + j] + carry;
          product[i + j] = v & 0xFFFFFFFFu;
          carry = v >> 32;
        }
        product[i + p.limbs.size()] += carry;
      }
      a.limbs.assign(product.begin(), product.end());
      while (!a.limbs.empty() && a.limbs.back() == 0) a.limbs.pop_back();
    } else {
      b = power_of_ten(-scale);
    }
  }
  auto bits = round_quotient(std::move(a), std::move(b), f);
  if (!bits) return bits;
  return sign | *bits;
}

}  // namespace

Literal<uint64_t> parse_unsigned(std::string_view text, unsigned bits) {
  if (text.empty() || text[0] == '+' || text[0] == '-')
    return std::unexpected(LiteralError::Malformed);
  auto m = parse_magnitude(text);
  if (!m) return std::unexpected(m.error());
  // The bits < 64 test comes first because shifting a 64-bit value by 64 is undefined.
  if (m->overflow || (bits < 64 && m->value >> bits != 0))
    return std::unexpected(LiteralError::OutOfRange);
  return m->value;
}

Literal<uint64_t> parse_integer(std::string_view text, unsigned bits) {
  char sign = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0];
    text.remove_prefix(1);
  }
  auto m = parse_magnitude(text);
  if (!m) return std::unexpected(m.error());
  if (m->overflow) return std::unexpected(LiteralError::OutOfRange);
  const uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  // An unsigned literal may use the full width, but a signed one must fit two's complement. For 32
  // bits, 4294967295 and -2147483648 pass while +2147483648 does not. `bits` must be from 1 to 64.
  const uint64_t half = uint64_t{1} << (bits - 1);
  switch (sign) {
    case 0:
      if (m->value > mask) return std::unexpected(LiteralError::OutOfRange);
      return m->value;
    case '+':
      if (m->value >= half) return std::unexpected(LiteralError::OutOfRange);
      return m->value;
    default:
      if (m->value > half) return std::unexpected(LiteralError::OutOfRange);
      // Negates in two's complement and cuts to the width: -1 with 32 bits gives 0xFFFFFFFF.
      return (~m->value + 1) & mask;
  }
}

Literal<uint32_t> parse_f32(std::string_view text) {
  // Rounds straight from the exact value to 24 bits of precision; going through f64 first could
  // round twice.
  auto bits = parse_float(text, Format{23, 8});
  if (!bits) return std::unexpected(bits.error());
  return static_cast<uint32_t>(*bits);
}

Literal<uint64_t> parse_f64(std::string_view text) { return parse_float(text, Format{52, 11}); }

}  // namespace orvane::wasm::text
