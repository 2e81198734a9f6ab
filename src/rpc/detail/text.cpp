/*
 * Trims, lowers and parses request text without consulting a locale. Trimming decodes code points
 * from both ends and uses the boundary test to step backwards, while number parsing takes ASCII
 * digits only and answers nullopt for bad input. The trimmed result is a view into the caller's
 * text, so it must not outlive that text.
 */
#include "rpc/detail/text.h"

#include "core/codec/utf8.h"

namespace orvane::rpc::detail {
namespace {

// The code points with the White_Space property.
bool is_white_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the code point that ends just before `end`.
std::size_t previous_char_start(std::string_view text, std::size_t end) {
  // Needs `end` above 0, which the trimming loop ensures by stopping at `begin`.
  std::size_t start = end - 1;
  while (start > 0 && !is_char_boundary(text, start)) --start;
  return start;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto c = core::next_code_point(text, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_char_start(text, end);
    std::size_t next = start;
    const auto c = core::next_code_point(text, next);
    // The decoded character must finish exactly at `end`; otherwise stray continuation bytes
    // behind a space would be cut off with it.
    if (!c || next != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos == text.size();
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tested before multiplying, so nothing wraps: in base 10, after 1844674407370955161 a 5 still
    // fits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

}  // namespace orvane::rpc::detail
