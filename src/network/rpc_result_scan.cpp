/*
 * Finds the `result` member of a JSON-RPC answer by checking the body with a recursive-descent
 * scan that keeps offsets and builds no tree. locate_rpc_result skips the HTTP head, runs BodyScan
 * over the body and shifts the offset found so that it counts from the start of the answer.
 * BodyScan's methods share one cursor, at_, and pass false upward on the first failure, whose text
 * stays in `failure`. A string result is reported still escaped; unescape_in_place decodes it in
 * the caller's buffer and relies on the scan having accepted that content, so the scan must come
 * first.
 */
#include "network/rpc_result_scan.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvane::network {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kResultName = "result";
// The longest text that can spell a six-letter name: every letter written as \uXXXX.
constexpr std::size_t kLongestResultSpelling = 6 * kResultName.size();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at` of a text already known to hold them.
std::uint32_t code_unit_at(std::span<const std::uint8_t> text, std::size_t at) {
  // The first digit ends up highest: "20AC" gives 0x20AC. The -1 that hex_value returns for other
  // characters is not tested here, which is why the digits must have been checked before.
  std::uint32_t unit = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    unit = unit << 4 | static_cast<std::uint32_t>(hex_value(static_cast<char>(text[at + k])));
  }
  return unit;
}

// Writes the UTF-8 form of cp from out[at] on and returns its length, 1 to 4 bytes. The lead byte
// carries the length mark and the top bits, the following bytes six bits each: 0x20AC becomes E2
// 82 AC. The caller must leave room for the whole form.
std::size_t put_utf8(std::span<std::uint8_t> out, std::size_t at, std::uint32_t cp) {
  if (cp < 0x80) {
    out[at] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[at] = static_cast<std::uint8_t>(0xC0 | cp >> 6);
    out[at + 1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[at] = static_cast<std::uint8_t>(0xE0 | cp >> 12);
    out[at + 1] = static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F));
    out[at + 2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[at] = static_cast<std::uint8_t>(0xF0 | cp >> 18);
  out[at + 1] = static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F));
  out[at + 2] = static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F));
  out[at + 3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

// Whether a number the grammar accepted stays finite as a double, as the tree parser requires:
// integers that fit 64 bits always do; the rest overflow only when their magnitude is at least 1.
bool finite_number(std::string_view text, bool integer) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (integer) {
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    // Signed comes first for the negative values; unsigned then takes 9223372036854775808 to
    // 18446744073709551615. A larger integer goes on to the double conversion.
    if (std::from_chars(first, last, signed_value).ec == std::errc()) return true;
    if (std::from_chars(first, last, unsigned_value).ec == std::errc()) return true;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: an overflow when the first significant digit stands at a power of ten above
  // zero, an underflow (a finite zero or subnormal) otherwise.
  std::size_t at = text.starts_with('-') ? 1 : 0;
  // The power of ten at which the first significant digit stands. Starting at -1 lets a single
  // integer digit bring it to 0: 12 gives 1, 0.1 gives -1, and 0.001 gives -3 because two zeros
  // follow the point.
  std::int64_t power = -1;
  bool seen_point = false;
  bool significant = false;
  for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; ++at) {
    if (text[at] == '.') {
      seen_point = true;
      continue;
    }
    if (!significant && text[at] == '0') {
      if (seen_point) --power;
      continue;
    }
    significant = true;
    if (!seen_point) ++power;
  }
  if (!significant) return true;
  std::int64_t exponent = 0;
  if (at < text.size()) {
    ++at;
    const bool negative = text[at] == '-';
    if (text[at] == '+' || text[at] == '-') ++at;
    // Stopping once the exponent reaches 1'000'000'000 keeps a long run of digits from overflowing
    // the 64-bit value.
    for (; at < text.size() && exponent < 1'000'000'000; ++at)
      exponent = exponent * 10 + (text[at] - '0');
    if (negative) exponent = -exponent;
  }
  // 1e400 gives 0 + 400 and is refused as an overflow; 0.001e-400 gives -3 - 400 and passes as an
  // underflow.
  return power + exponent < 0;
}

// One pass over a body: the grammar of one JSON value, with the `result` member of a top-level
// object remembered. Offsets are within the body.
class BodyScan {
 public:
  BodyScan(std::string_view body, std::size_t max_depth) : body_(body), max_depth_(max_depth) {}

  bool run() {
    // The cursor moves past the mark while body_ stays whole, so the offsets in `result` and
    // `failure` still count its 3 bytes.
    if (body_.starts_with(kByteOrderMark)) at_ = kByteOrderMark.size();
    skip_space();
    if (!value(0, true)) return false;
    skip_space();
    if (at_ != body_.size()) return fail("bytes after the value");
    return true;
  }

  // Filled in while the scan is still under way, so it may be used only after run() has returned
  // true.
  RpcResultSpan result;
  std::string failure;

 private:
  bool fail(std::string_view what) {
    // A cursor at the end makes the failure a truncation whatever `what` says, so the callers that
    // have just tested for the end pass an empty text.
    failure = at_ >= body_.size() ? fmt::format("bad answer: truncated at byte {}", body_.size())
                                  : fmt::format("bad answer: {} at byte {}", what, at_);
    return false;
  }
  // The '\0' returned at the end equals no character the grammar looks for, so callers can compare
  // without a bounds check of their own.
  char peek() const { return at_ < body_.size() ? body_[at_] : '\0'; }
  bool at_end() const { return at_ >= body_.size(); }
  void skip_space() {
    while (at_ < body_.size() && is_space(body_[at_])) ++at_;
  }

  // Chooses the rule by the first character and leaves at_ just past the value on success. `depth`
  // counts the containers already open, and `top` is handed on to object() alone, so a `result`
  // inside an array or a nested object is not recorded.
  bool value(std::size_t depth, bool top) {
    if (at_end()) return fail("");
    switch (body_[at_]) {
      case '{': return object(depth + 1, top);
      case '[': return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (body_[at_] == '-' || is_digit(body_[at_])) return number();
        return fail("unexpected character");
    }
  }

  bool nesting_allowed(std::size_t depth) {
    // Tested before a container's content is entered, which also bounds the recursion through
    // value(), object() and array(). With max_depth_ at 1, [] passes and [[]] fails.
    if (depth <= max_depth_) return true;
    return fail(fmt::format("nesting deeper than {}", max_depth_));
  }

  bool object(std::size_t depth, bool top) {
    if (!nesting_allowed(depth)) return false;
    ++at_;
    skip_space();
    if (peek() == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      if (at_end() || body_[at_] != '"') return fail("expected a member name");
      const std::size_t name_begin = at_ + 1;
      bool name_escaped = false;
      if (!string(name_escaped)) return false;
      // at_ is already past the closing quote, hence the -1: in {"id":1} the name begins at 2, at_
      // is 5 and the length is 2.
      const std::string_view name = body_.substr(name_begin, at_ - 1 - name_begin);
      skip_space();
      if (at_end() || body_[at_] != ':') return fail("expected ':'");
      ++at_;
      skip_space();
      const std::size_t value_begin = at_;
      const bool is_string = peek() == '"';
      bool value_escaped = false;
      // A string is read here directly because value() would drop the escaped flag that the span
      // has to carry.
      if (!(is_string ? string(value_escaped) : value(depth, false))) return false;
      if (top && names_result(name, name_escaped)) {
        // The span leaves out both quotes: in {"result":"ab"} value_begin is 10 and at_ is 14,
        // giving begin 11 and size 2. A later `result` overwrites this one.
        result = is_string ? RpcResultSpan{RpcResultSpan::Kind::string, value_begin + 1,
                                           at_ - value_begin - 2, value_escaped}
                           : RpcResultSpan{RpcResultSpan::Kind::other, value_begin,
                                           at_ - value_begin, false};
      }
      skip_space();
      if (peek() == ',') {
        // Going back to the name check after a comma is what refuses a trailing one, as in
        // {"a":1,}.
        ++at_;
        skip_space();
        continue;
      }
      if (peek() == '}') {
        ++at_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool array(std::size_t depth) {
    if (!nesting_allowed(depth)) return false;
    ++at_;
    skip_space();
    if (peek() == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!value(depth, false)) return false;
      skip_space();
      if (peek() == ',') {
        ++at_;
        skip_space();
        continue;
      }
      if (peek() == ']') {
        ++at_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  static bool names_result(std::string_view name, bool escaped) {
    if (!escaped) return name == kResultName;
    if (name.size() > kLongestResultSpelling) return false;
    std::string copy(name);
    const std::size_t size = unescape_in_place(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size()));
    return std::string_view(copy).substr(0, size) == kResultName;
  }

  // Four hex digits after "\u"; at_ stands on the first.
  std::optional<std::uint32_t> code_unit() {
    std::uint32_t unit = 0;
    for (int k = 0; k < 4; ++k, ++at_) {
      const int digit = at_end() ? -1 : hex_value(body_[at_]);
      if (digit < 0) {
        fail("bad \\u escape");
        return std::nullopt;
      }
      unit = unit << 4 | static_cast<std::uint32_t>(digit);
    }
    return unit;
  }

  // at_ stands on the opening quote; afterwards just past the closing one.
  bool string(bool& escaped) {
    ++at_;
    for (;;) {
      // Most of a large answer is one long run of plain bytes.
      while (at_ < body_.size()) {
        // Taken as unsigned, so that bytes from 0x80 up are not mistaken for control characters
        // where char is signed.
        const auto c = static_cast<unsigned char>(body_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++at_;
      }
      if (at_end()) return fail("");
      const auto c = static_cast<unsigned char>(body_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      escaped = true;
      ++at_;
      if (at_end()) return fail("");
      switch (body_[at_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': ++at_; break;
        case 'u': {
          ++at_;
          const auto unit = code_unit();
          if (!unit) return false;
          // Surrogates must come as a high and low pair, since unescape_in_place later combines
          // the two halves without testing the second.
          if (*unit >= 0xDC00 && *unit <= 0xDFFF) return fail("low surrogate without a high one");
          if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (body_.substr(at_, 2) != "\\u") return fail("high surrogate without a low one");
            at_ += 2;
            const auto low = code_unit();
            if (!low) return false;
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("high surrogate without a low one");
          }
          break;
        }
        default: return fail("bad escape");
      }
    }
  }

  bool number() {
    const std::size_t begin = at_;
    if (peek() == '-') ++at_;
    // A leading zero ends the integer part, so in 01 the 1 is left over and the caller fails on
    // it.
    if (peek() == '0') {
      ++at_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++at_;
    } else {
      return fail("bad number");
    }
    bool integer = true;
    if (peek() == '.') {
      integer = false;
      ++at_;
      if (!is_digit(peek())) return fail("bad number");
      while (is_digit(peek())) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!is_digit(peek())) return fail("bad number");
      while (is_digit(peek())) ++at_;
    }
    if (finite_number(body_.substr(begin, at_ - begin), integer)) return true;
    // Going back to the start makes the message point at the number; otherwise a body that ends
    // with 1e999 would be reported as truncated.
    at_ = begin;
    return fail("number out of range");
  }

  bool literal(std::string_view word) {
    if (body_.substr(at_, word.size()) != word) {
      // When the body ends inside the word, as with "tru", moving to the end makes fail() report a
      // truncation.
      if (word.starts_with(body_.substr(at_))) at_ = body_.size();
      return fail("unexpected character");
    }
    at_ += word.size();
    return true;
  }

  std::string_view body_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
};

}  // namespace

NetResult<RpcResultSpan> locate_rpc_result(core::ByteSpan answer, std::size_t max_depth) {
  const std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  const std::size_t blank = text.find("\r\n\r\n");
  const std::size_t body_begin = blank == std::string_view::npos ? 0 : blank + 4;
  BodyScan scan(text.substr(body_begin), max_depth);
  if (!scan.run()) return net_fail(std::move(scan.failure));
  RpcResultSpan result = scan.result;
  // The scan counts from the body, the caller from the whole answer: with a 40-byte head, begin 11
  // becomes 51. An absent result keeps its zeros.
  if (result.kind != RpcResultSpan::Kind::absent) result.begin += body_begin;
  return result;
}

std::size_t unescape_in_place(std::span<std::uint8_t> content) {
  // Each escape is at least as long as what it stands for, so writing never overtakes reading.
  std::size_t read = 0;
  std::size_t write = 0;
  const std::size_t size = content.size();
  while (read < size) {
    const std::uint8_t c = content[read];
    // A backslash in the last position has no partner and is copied as it stands; the scan accepts
    // no string that ends so.
    if (c != '\\' || read + 1 >= size) {
      content[write++] = c;
      ++read;
      continue;
    }
    const std::uint8_t kind = content[read + 1];
    read += 2;
    switch (kind) {
      case 'b': content[write++] = '\b'; break;
      case 'f': content[write++] = '\f'; break;
      case 'n': content[write++] = '\n'; break;
      case 'r': content[write++] = '\r'; break;
      case 't': content[write++] = '\t'; break;
      case 'u': {
        if (read + 4 > size) return write;
        std::uint32_t cp = code_unit_at(content, read);
        read += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && read + 6 <= size) {
          const std::uint32_t low = code_unit_at(content, read + 2);
          read += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        write += put_utf8(content, write, cp);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        content[write++] = kind;
        break;
    }
  }
  return write;
}

}  // namespace orvane::network
