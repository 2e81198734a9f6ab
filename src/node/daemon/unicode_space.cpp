/*
 * Measures the white-space character at a byte position in UTF-8 text and uses that length to trim
 * both ends. The trimmed result is a view into the caller's buffer, which must outlive it.
 */
#include "node/daemon/detail/unicode_space.h"

namespace orvane::node::detail {

std::size_t space_length_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto byte = [&](std::size_t i) {
    // Past the end this reads 0, which matches no pattern, so a truncated sequence counts as
    // non-space.
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u;
  };
  const unsigned char first = byte(0);
  if ((first >= 0x09 && first <= 0x0D) || first == 0x20) return 1;
  if (first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (first == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (first == 0xE2 && byte(1) == 0x80) {
    const unsigned char third = byte(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF)
      return 3;
    return 0;
  }
  if (first == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (first == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  for (std::size_t n; (n = space_length_at(text, 0)) != 0;) text.remove_prefix(n);
  // Scan from the front so that a trailing multi-byte character is recognised whole.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t n = space_length_at(text, pos);
    if (n == 0) {
      ++pos;
      // Only non-space bytes move end, so inner spaces survive: "a b " leaves end at 3 and yields
      // "a b".
      end = pos;
    } else {
      pos += n;
    }
  }
  return text.substr(0, end);
}

}  // namespace orvane::node::detail
