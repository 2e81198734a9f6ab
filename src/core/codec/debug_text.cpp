/*
 * Renders strings, single characters and byte lists as text for diagnostics. Both quoting
 * functions share append_escaped, which chooses between a short escape, a backslashed quote, the
 * character itself and a hex escape. Strings are walked by code point, and bytes that do not
 * decode are shown one by one.
 */
#include "core/codec/debug_text.h"

#include <fmt/format.h>

#include "core/codec/utf8.h"

namespace orvane::core {
namespace {

// Characters shown as themselves. Controls (C0, DEL, C1) and the invisible format, separator and
// byte-order characters are escaped so a diagnostic line never hides what a message holds.
bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xA0 || cp == 0xAD) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  if (cp == 0xFEFF) return false;
  // Surrogates have no valid UTF-8 form, so they must not reach append_utf8.
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp <= 0x10FFFF;
}

// Expects a code point that is_printable accepted, hence at most 0x10FFFF. For example, 0xE9 takes
// the two-byte branch and gives C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_escaped(std::string& out, std::uint32_t cp, char quote) {
  switch (cp) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Escapes just the enclosing quote: an apostrophe stays bare in a string, a double quote in a
  // character.
  if (cp == static_cast<std::uint32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (is_printable(cp)) {
    append_utf8(out, cp);
  } else {
    out += fmt::format("\\u{{{:x}}}", cp);
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto cp = next_code_point(text, pos)) {
      append_escaped(out, *cp, '"');
    } else {
      // The cast keeps a byte such as 0xFF from being formatted as a negative number; it prints as
      // \x{ff}. Stepping one byte guarantees the loop advances.
      out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[pos]));
      ++pos;
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_quote_char(std::uint32_t code_point) {
  std::string out = "'";
  append_escaped(out, code_point, '\'');
  out.push_back('\'');
  return out;
}

std::string debug_byte_list(ByteSpan bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    // Bytes print in decimal: 01 FF gives [1, 255], and an empty span gives [].
    out += fmt::format("{}", bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace orvane::core
