/*
 * Turns module text into tokens that hold just a kind, an offset and a length, so the source text
 * is still needed to read a token's characters. tokenize makes one pass from left to right and
 * shares its position with scan_string and skip_block_comment, which move it past what they
 * consume and return an error text, empty on success. Strings go through the same scanner twice:
 * tokenize passes no output buffer and only validates, while string_bytes passes one to get the
 * decoded bytes. Text inside strings and comments is stepped over with utf8_length_at, so
 * malformed UTF-8 there ends the pass.
 */
#include "wasm/text/lexer.h"

#include <limits>

namespace orvane::wasm::text {

namespace {

bool is_idchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '/':
    case ':':
    case '<':
    case '=':
    case '>':
    case '?':
    case '@':
    case '\\':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Characters that may sit inside a reserved token without being idchars: they make the token
// unusable but do not end it.
bool is_reserved_only(unsigned char c) {
  return c == ',' || c == ';' || c == '[' || c == ']' || c == '{' || c == '}';
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `pos`, or 0.
size_t utf8_length_at(std::string_view s, size_t pos) {
  // The cast matters where char is signed: a byte such as 0xE2 would be negative and miss the
  // range tests below. The first byte is read without a bounds check, so callers must pass a `pos`
  // below s.size().
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII. That is why the
  // overlong test further down has no two-byte case.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (pos + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Does no checking of its own: scan_string rejects surrogates and values past 0x10FFFF before it
// calls this. As an example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Scans the string starting at the quote at `pos`; on success `pos` is past the closing quote
// and, when `out` is given, the decoded bytes are appended to it. Returns an error text or "".
std::string scan_string(std::string_view s, size_t& pos, std::string* out) {
  ++pos;  // opening quote
  while (true) {
    if (pos >= s.size()) return "unterminated string";
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == '"') {
      ++pos;
      return "";
    }
    // Raw tabs and line breaks are rejected here too, so a string token cannot cross a line; such
    // bytes have to be written as escapes.
    if (c < 0x20 || c == 0x7F) return "control character in string";
    if (c != '\\') {
      const size_t n = utf8_length_at(s, pos);
      if (n == 0) return "malformed UTF-8 encoding";
      if (out) out->append(s.substr(pos, n));
      pos += n;
      continue;
    }
    if (pos + 1 >= s.size()) return "unterminated string";
    const unsigned char e = static_cast<unsigned char>(s[pos + 1]);
    // `pos` is now past the backslash and the character after it. The unicode and hex cases read
    // on from here.
    pos += 2;
    switch (e) {
      case 't':
        if (out) *out += '\t';
        continue;
      case 'n':
        if (out) *out += '\n';
        continue;
      case 'r':
        if (out) *out += '\r';
        continue;
      case '"':
        if (out) *out += '"';
        continue;
      case '\'':
        if (out) *out += '\'';
        continue;
      case '\\':
        if (out) *out += '\\';
        continue;
      case 'u': {
        if (pos >= s.size() || s[pos] != '{') return "malformed unicode escape";
        ++pos;
        uint32_t cp = 0;
        bool any = false, last_underscore = false;
        while (pos < s.size() && s[pos] != '}') {
          const int h = hex_value(static_cast<unsigned char>(s[pos]));
          if (h >= 0) {
            // Stops growing once the value is past 0x10FFFF, so a long run of digits cannot wrap
            // around into the valid range. The largest value reachable is 0x10FFFFFF, which the
            // check after the closing brace rejects.
            cp = cp > 0x10FFFF ? cp : cp * 16 + static_cast<uint32_t>(h);
            any = true, last_underscore = false;
          } else if (s[pos] == '_' && any && !last_underscore) {
            last_underscore = true;
          } else {
            return "malformed unicode escape";
          }
          ++pos;
        }
        if (pos >= s.size() || !any || last_underscore) return "malformed unicode escape";
        ++pos;  // closing brace
        if (cp >= 0x110000 || (cp >= 0xD800 && cp < 0xE000)) return "malformed unicode escape";
        if (out) append_utf8(*out, cp);
        continue;
      }
      default: {
        // Two hex digits give one raw byte: 4 and 1 make 4 * 16 + 1 = 0x41. The byte is not
        // checked as UTF-8, so an escaped ff puts a lone 0xFF in the result and decoded strings
        // need not be valid UTF-8.
        const int hi = hex_value(e);
        const int lo = pos < s.size() ? hex_value(static_cast<unsigned char>(s[pos])) : -1;
        if (hi < 0 || lo < 0) return "unknown escape sequence";
        ++pos;
        if (out) *out += static_cast<char>(hi * 16 + lo);
        continue;
      }
    }
  }
}

// Skips a block comment opening at `pos`, nested ones included, without recursion.
std::string skip_block_comment(std::string_view s, size_t& pos) {
  // `pos` must be on the opening delimiter. The first turn then raises the depth to 1, so the
  // decrement below does not start from zero.
  size_t depth = 0;
  while (pos < s.size()) {
    if (s[pos] == '(' && pos + 1 < s.size() && s[pos + 1] == ';') {
      // Both characters are consumed together, so in "(;)" the semicolon cannot serve the opening
      // and a closing delimiter at once.
      ++depth, pos += 2;
    } else if (s[pos] == ';' && pos + 1 < s.size() && s[pos + 1] == ')') {
      pos += 2;
      if (--depth == 0) return "";
    } else {
      const size_t n = utf8_length_at(s, pos);
      if (n == 0) return "malformed UTF-8 encoding";
      pos += n;
    }
  }
  return "unclosed block comment";
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t n = utf8_length_at(bytes, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string position_of(std::string_view source, uint32_t offset) {
  size_t line = 1, column = 1;
  // Columns count bytes, not characters, so a three-byte character advances the column by three.
  // An offset past the end reports the position of the end.
  for (size_t i = 0; i < offset && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++line, column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ":" + std::to_string(column);
}

std::string string_bytes(std::string_view token) {
  std::string out;
  size_t pos = 0;
  scan_string(token, pos, &out);
  return out;
}

Result<std::vector<Token>> tokenize(std::string_view s) {
  // Token offsets and lengths are 32 bits wide; this limit keeps the casts below lossless.
  if (s.size() > std::numeric_limits<uint32_t>::max()) return fail("module text too large");
  std::vector<Token> tokens;
  size_t pos = 0;
  const auto error = [&](size_t at, std::string_view what) {
    return fail(position_of(s, static_cast<uint32_t>(at)) + ": " + std::string(what));
  };
  while (pos < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (is_space(c)) {
      ++pos;
      continue;
    }
    if (c == ';' && pos + 1 < s.size() && s[pos + 1] == ';') {
      const size_t start = pos;
      // Stops on the newline without consuming it; the outer loop then skips it as whitespace. An
      // encoding error is reported at the start of the comment, not at the bad byte.
      while (pos < s.size() && s[pos] != '\n') {
        const size_t n = utf8_length_at(s, pos);
        if (n == 0) return error(start, "malformed UTF-8 encoding");
        pos += n;
      }
      continue;
    }
    if (c == '(') {
      if (pos + 1 < s.size() && s[pos + 1] == ';') {
        const size_t start = pos;
        if (std::string e = skip_block_comment(s, pos); !e.empty()) return error(start, e);
        continue;
      }
      tokens.push_back({TokenKind::LParen, static_cast<uint32_t>(pos), 1});
      ++pos;
      continue;
    }
    if (c == ')') {
      tokens.push_back({TokenKind::RParen, static_cast<uint32_t>(pos), 1});
      ++pos;
      continue;
    }
    // A run of idchars, strings and reserved characters up to whitespace, a parenthesis or a
    // line comment is one token.
    const size_t start = pos;
    // Whitespace, parentheses and line comments were handled above, so the inner loop either
    // consumes at least one character or returns an error. Without that, an empty token would be
    // pushed and the outer loop would not advance.
    size_t strings = 0, others = 0;
    bool reserved = false;
    while (pos < s.size()) {
      const unsigned char d = static_cast<unsigned char>(s[pos]);
      if (is_space(d) || d == '(' || d == ')') break;
      if (d == ';' && pos + 1 < s.size() && s[pos + 1] == ';') break;
      if (d == '"') {
        const size_t at = pos;
        if (std::string e = scan_string(s, pos, nullptr); !e.empty()) return error(at, e);
        ++strings;
      } else if (is_idchar(d)) {
        ++pos, ++others;
      } else if (is_reserved_only(d)) {
        ++pos, reserved = true;
      } else {
        return error(pos, d >= 0x80 ? "unexpected character outside a string or comment"
                                    : "unexpected character");
      }
    }
    TokenKind kind = TokenKind::Reserved;
    // A lone "a" in quotes is a String and $x is an Atom, but two strings with no space between
    // them, $x directly followed by a string, or a,b become one Reserved token instead of being
    // split.
    if (!reserved && strings == 1 && others == 0) {
      kind = TokenKind::String;
    } else if (!reserved && strings == 0) {
      kind = TokenKind::Atom;
    }
    tokens.push_back({kind, static_cast<uint32_t>(start), static_cast<uint32_t>(pos - start)});
  }
  return tokens;
}

}  // namespace orvane::wasm::text
