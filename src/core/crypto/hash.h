// Hash: a 32-byte SHA-256 digest naming records and roots; text form "0x" + 64 hex digits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/codec/codec.h"

namespace orvane::core {

struct Hash {
  std::array<std::uint8_t, 32> bytes{};

  static constexpr std::uint64_t kEncodedSize = 32;

  // "0x" followed by the 64 lower-case hex digits; also the debug form.
  std::string to_string() const;

  bool is_zero() const;

  void encode(Writer& w) const { w.bytes32(bytes); }
  std::uint64_t encoded_size() const { return kEncodedSize; }
  static DecodeResult<Hash> decode(Reader& r);

  ByteSpan span() const { return bytes; }

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;
};

// Text to hash for RPC parameters: an optional lower-case "0x", then exactly 64 hex digits.
// Failures are SerializationErrors; callers show their message() alone: "Invalid hex: Odd
// number of digits", "Invalid hex: Invalid character 'X' at position 1", "Hash must be 32 bytes,
// got 31".
Result<Hash> parse_hash_hex(std::string_view text);

}  // namespace orvane::core

template <>
struct fmt::formatter<orvane::core::Hash> : fmt::formatter<std::string_view> {
  auto format(const orvane::core::Hash& hash, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(hash.to_string(), ctx);
  }
};
