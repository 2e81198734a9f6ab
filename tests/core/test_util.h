// Small helpers shared by the core tests.
#pragma once

#include <array>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/codec/hex.h"

namespace orvane::core::testing {

inline Bytes hex_bytes(std::string_view hex) {
  auto decoded = decode_hex(hex);
  // EXPECT only records the failure, so for bad hex the function still returns, with empty bytes,
  // and the caller runs on.
  EXPECT_TRUE(decoded.has_value()) << hex;
  return decoded.value_or(Bytes{});
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  const Bytes b = hex_bytes(hex);
  EXPECT_EQ(b.size(), N) << hex;
  std::array<std::uint8_t, N> out{};
  // The smaller of both sizes bounds the copy: short input leaves trailing zeros, long input is
  // cut at N.
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace orvane::core::testing
