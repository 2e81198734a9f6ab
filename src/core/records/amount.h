// Amount: a count of base units of the native coin (10^18 to one ORVANE), and u128 decimal text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/bytes.h"
#include "core/codec/codec.h"

namespace orvane::core {

inline constexpr u128 kBaseUnitsPerCoin = 1'000'000'000'000'000'000ULL;
inline constexpr u128 kU128Max = ~u128{0};

// A distinct type so that its display and debug text is format_amount; arithmetic goes through
// `.value`. Encoded as a u128 (16 bytes, least significant first).
struct Amount {
  u128 value = 0;

  static constexpr std::uint64_t kEncodedSize = 16;

  void encode(Writer& w) const { w.u128(value); }
  std::uint64_t encoded_size() const { return kEncodedSize; }
  static DecodeResult<Amount> decode(Reader& r);

  friend bool operator==(const Amount&, const Amount&) = default;
  friend auto operator<=>(const Amount&, const Amount&) = default;
};

// "1.5 ORVANE", "0 ORVANE", "0.000000000000000001 ORVANE": whole coins, then the fraction with
// trailing zeros removed (no point at all when the fraction is zero).
std::string format_amount(Amount amount);

// Exact decimal text of a u128, no separators or sign.
std::string u128_to_decimal(u128 value);
// Digits only (at least one, leading zeros allowed), no sign, no white space; nullopt when the
// text is anything else or exceeds 2^128 - 1.
std::optional<u128> u128_from_decimal(std::string_view text);

// Addition and multiplication that stop at 2^128 - 1 instead of wrapping.
constexpr u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }
constexpr u128 saturating_mul(u128 a, u128 b) {
  return (a != 0 && b > kU128Max / a) ? kU128Max : a * b;
}

}  // namespace orvane::core

template <>
struct fmt::formatter<orvane::core::Amount> : fmt::formatter<std::string_view> {
  auto format(const orvane::core::Amount& amount, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane::core::format_amount(amount), ctx);
  }
};
