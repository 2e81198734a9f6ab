/*
 * Converts 128-bit amounts to and from decimal text and reads them from their binary form.
 * format_amount builds on u128_to_decimal for both the whole and the fractional part.
 */
#include "core/records/amount.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvane::core {

DecodeResult<Amount> Amount::decode(Reader& r) {
  auto v = r.u128();
  if (!v) return std::unexpected(v.error());
  return Amount{*v};
}

std::string u128_to_decimal(u128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<u128> u128_from_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<u128>(c - '0');
    // Tests before multiplying, because u128 wraps silently. The maximum ends in 5, so with value
    // at kU128Max / 10 a digit of 5 passes and 6 is refused.
    if (value > (kU128Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string format_amount(Amount amount) {
  const u128 whole = amount.value / kBaseUnitsPerCoin;
  const u128 fraction = amount.value % kBaseUnitsPerCoin;
  if (fraction == 0) return u128_to_decimal(whole) + " ORVANE";
  std::string digits = u128_to_decimal(fraction);
  // Restores leading zeros lost in the conversion: a fraction of 1 becomes 17 zeros and a 1. The
  // fraction is nonzero here, so the trim below always leaves a digit.
  digits.insert(0, 18 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return fmt::format("{}.{} ORVANE", u128_to_decimal(whole), digits);
}

}  // namespace orvane::core
