/*
 * Validates, decodes and repairs UTF-8, all three resting on one set of lead-byte rules. A rule
 * gives a sequence's length and the range of its second byte, a stepper applies it at one offset,
 * and validation repeats the step until the input ends or a sequence fails. Decoding takes a
 * single step and then gathers payload bits, while repair validates again whatever is left after
 * each failure.
 */
#include "core/codec/utf8.h"

#include <cstdint>

namespace orvane::core {
namespace {

// The accepted range of the second byte for each lead byte, and the sequence length. Later
// continuation bytes are always 0x80..0xBF.
struct LeadRule {
  int length;  // 0 = never a lead byte
  std::uint8_t second_low;
  std::uint8_t second_high;
};

LeadRule rule_for(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Length of the valid sequence at `pos`, or the failure.
struct Step {
  std::size_t length = 0;
  std::optional<Utf8Error> error;
};

Step step_at(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(bytes[pos]);
  const LeadRule rule = rule_for(lead);
  if (rule.length == 0) return {0, Utf8Error{pos, 1}};
  for (int k = 1; k < rule.length; ++k) {
    const std::size_t at = pos + static_cast<std::size_t>(k);
    // Reached only when the bytes present fit so far: a final E2 82 is cut short, while E2 41
    // fails below with length 1.
    if (at >= bytes.size()) return {0, Utf8Error{pos, std::nullopt}};
    const auto b = static_cast<std::uint8_t>(bytes[at]);
    const std::uint8_t low = k == 1 ? rule.second_low : 0x80;
    const std::uint8_t high = k == 1 ? rule.second_high : 0xBF;
    // k counts the bytes before the offending one, which stays out of the bad part and is examined
    // next as a possible lead.
    if (b < low || b > high) return {0, Utf8Error{pos, static_cast<std::size_t>(k)}};
  }
  return {static_cast<std::size_t>(rule.length), std::nullopt};
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step step = step_at(bytes, pos);
    if (step.error) return step.error;
    pos += step.length;
  }
  return std::nullopt;
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  // pos must be below text.size(), because the lead byte is read before any bounds test.
  const Step step = step_at(text, pos);
  if (step.error) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  // The mask keeps the lead's payload bits. For E2 82 AC it is 0x7F >> 3 = 0x0F, so cp goes 0x2,
  // 0x82, 0x20AC.
  char32_t cp = step.length == 1 ? lead : lead & (0x7F >> step.length);
  for (std::size_t k = 1; k < step.length; ++k) {
    cp = (cp << 6) | (static_cast<std::uint8_t>(text[pos + k]) & 0x3F);
  }
  pos += step.length;
  return cp;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto bad = check_utf8(bytes);
    if (!bad) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, bad->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // A truncated tail has no length, so the whole rest is dropped and the loop ends after one
    // replacement.
    bytes.remove_prefix(bad->error_len ? bad->valid_up_to + *bad->error_len : bytes.size());
  }
  return out;
}

}  // namespace orvane::core
