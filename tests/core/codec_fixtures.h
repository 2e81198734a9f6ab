// Builders for hand-derived encodings in the collection and record tests, on top of the shared
// byte and value builders.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "fixtures/bytes.h"
#include "fixtures/values.h"

namespace orvane::core::testing {

// The encoding of fixtures::filled_address(fill): the u64 length 42, then 42 bytes.
inline Bytes filled_address_bytes(std::uint8_t fill) {
  return fixtures::cat({fixtures::hx("2a00000000000000"), fixtures::repeat(fill, 42)});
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
