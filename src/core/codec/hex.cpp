#include "core/codec/hex.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

void write_hex(ByteSpan bytes, char* out) {
  std::size_t at = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a nibble n becomes '0' + n, plus 39 more from 10 on ('a' - '0' - 10).
  // A length that is no multiple of sixteen ends with a block that overlaps the one before it,
  // writing some digits twice, alike.
  if (bytes.size() >= 16) {
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    const auto digits = [](__m128i n) {
      const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8(39));
      return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
    };
    const auto sixteen = [&](std::size_t from) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + from));
      const __m128i high = _mm_and_si128(_mm_srli_epi16(in, 4), low_nibbles);
      const __m128i low = _mm_and_si128(in, low_nibbles);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * from),
                       digits(_mm_unpacklo_epi8(high, low)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * from + 16),
                       digits(_mm_unpackhi_epi8(high, low)));
    };
    for (; at + 16 <= bytes.size(); at += 16) sixteen(at);
    if (at < bytes.size()) sixteen(bytes.size() - 16);
    return;
  }
#endif
  static constexpr char kDigits[] = "0123456789abcdef";
  for (; at < bytes.size(); ++at) {
    out[2 * at] = kDigits[bytes[at] >> 4];
    out[2 * at + 1] = kDigits[bytes[at] & 0x0F];
  }
}

std::string to_hex(ByteSpan bytes) {
  std::string out(bytes.size() * 2, '\0');
  write_hex(bytes, out.data());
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
