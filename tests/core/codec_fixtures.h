// Builders for hand-derived encodings in the collection and record tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/codec/hex.h"

namespace orvane::core::testing {

// Hex digits with any spaces between them, so expectations can be grouped by field.
inline Bytes hx(std::string_view spaced) {
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits.push_back(c);
  }
  auto decoded = decode_hex(digits);
  EXPECT_TRUE(decoded.has_value()) << spaced;
  return decoded.value_or(Bytes{});
}

inline Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An address whose 42 bytes are all `fill` (decoders do not verify the checksum).
inline Address filled_address(std::uint8_t fill) {
  Address a;
  a.bytes.fill(fill);
  return a;
}

// The encoding of filled_address(fill): the u64 length 42, then 42 bytes.
inline Bytes filled_address_bytes(std::uint8_t fill) {
  return cat({hx("2a00000000000000"), repeat(fill, 42)});
}

// Every proper prefix of a valid encoding must fail to decode: no partial value survives.
template <class Decode>
void expect_every_truncation_fails(const Bytes& encoding, Decode&& decode) {
  for (std::size_t n = 0; n < encoding.size(); ++n) {
    const auto result = decode(ByteSpan(encoding.data(), n));
    EXPECT_FALSE(result.has_value()) << "prefix of " << n << " of " << encoding.size() << " bytes";
  }
}

}  // namespace orvane::core::testing
