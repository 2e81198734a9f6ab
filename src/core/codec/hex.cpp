#include "core/codec/hex.h"

#include <fmt/format.h>

#include "core/codec/debug_text.h"

namespace orvane::core {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

Result<Bytes> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail(CoreError::serialization_error("Odd number of digits"));
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      // The offending byte is shown as the character of that code point (one byte, one char).
      const auto byte = static_cast<unsigned char>(hex[at]);
      return fail(CoreError::serialization_error(
          fmt::format("Invalid character {} at position {}", debug_quote_char(byte), at)));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace orvane::core
