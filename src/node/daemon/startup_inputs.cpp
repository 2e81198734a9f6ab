/*
 * Parses two operator inputs: the header-signing secret and the validator list.
 * check_signing_secret strips and decodes the hex text, then accepts the key only if its derived
 * address equals the miner address, keeping its working copies in an object that wipes them on
 * every return. The list functions share one entry walker: unparsable_validator_entry stops at the
 * first bad entry so that a start can be refused, while parse_validator_list builds the set and
 * tolerates what does not parse. Start-up runs the strict check before the lenient parse.
 */
#include "node/daemon/startup_inputs.h"

#include <fmt/format.h>

#include "core/crypto/keys.h"
#include "node/daemon/detail/secret_wipe.h"
#include "node/daemon/detail/unicode_space.h"
#include "node/daemon/logging.h"

namespace orvane::node {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string hex_message(std::string_view detail) {
  return fmt::format(
      "Error: the secret is not valid hexadecimal ({0}). Paste the Ed25519 secret of this "
      "--miner-address (64 hex digits); a mnemonic or an address does not work.\n"
      "错误：私钥不是有效的十六进制（{0}）。\n请粘贴【与该 --miner-address 对应的 Ed25519 私钥（64 个 hex "
      "字符）】。\n注意：助记词、地址字符串本身都不行。",
      detail);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte as the character of the same code point; control characters escaped so that the
// message stays one readable line on the operator's terminal.
std::string byte_as_character(unsigned char byte) {
  if (byte < 0x20 || (byte >= 0x7F && byte < 0xA0)) return fmt::format("\\u{{{:x}}}", byte);
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  std::string encoded;
  // Code points 0xA0 to 0xFF take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
  encoded += static_cast<char>(0xC0 | (byte >> 6));
  encoded += static_cast<char>(0x80 | (byte & 0x3F));
  return encoded;
}

// The text without byte-order marks and white space, wherever they stand.
std::string strip_marks_and_space(std::string_view text) {
  std::string kept;
  // Reserving the full size up front keeps the string from growing, which would free a buffer
  // holding part of the secret without wiping it.
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos).starts_with(kByteOrderMark)) {
      pos += kByteOrderMark.size();
    } else if (const std::size_t n = detail::space_length_at(text, pos); n != 0) {
      pos += n;
    } else {
      kept += text[pos++];
    }
  }
  return kept;
}

// Wipes both working copies however the check ends.
struct WorkingCopies {
  std::string text;
  std::vector<std::uint8_t> bytes;
  ~WorkingCopies() {
    detail::wipe_string(text);
    detail::wipe_bytes(bytes);
  }
};

// Accepts decimal digits after at most one '+'; an empty text, a lone "+" or a value beyond 64
// bits gives nullopt, and zero is a valid result.
std::optional<std::uint64_t> parse_weight(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap: with value 1844674407370955161,
    // digit 5 gives exactly UINT64_MAX and digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<SigningSecret, std::string> check_signing_secret(std::string_view text,
                                                               const core::Address& miner_address) {
  WorkingCopies work;
  work.text = strip_marks_and_space(text);
  // A view into work.text, which must stay unchanged while digits is in use. Removing prefixes
  // moves only the view, and repeated prefixes go too.
  std::string_view digits = work.text;
  while (digits.starts_with("0x")) digits.remove_prefix(2);
  while (digits.starts_with("0X")) digits.remove_prefix(2);

  // An even count is what makes digits[pos + 1] valid in the loop below. Empty text passes this
  // test and is refused by the length check as 0 bytes.
  if (digits.size() % 2 != 0) return std::unexpected(hex_message("Odd number of digits"));
  // Reserved once for the same reason as the stripped text: no regrowth leaves decoded key bytes
  // behind.
  work.bytes.reserve(digits.size() / 2);
  for (std::size_t pos = 0; pos < digits.size(); pos += 2) {
    const int high = hex_value(digits[pos]);
    const int low = hex_value(digits[pos + 1]);
    if (high < 0 || low < 0) {
      // The position counts from 0 in the stripped digits, not in the typed text: "0xab zz" is
      // read as "abzz" and reports position 2.
      const std::size_t bad = high < 0 ? pos : pos + 1;
      return std::unexpected(hex_message(
          fmt::format("Invalid character '{}' at position {}",
                      byte_as_character(static_cast<unsigned char>(digits[bad])), bad)));
    }
    work.bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  if (work.bytes.size() != 32) {
    return std::unexpected(fmt::format(
        "Error: the secret must be 32 bytes (64 hex digits), not {0} bytes ({1} digits).\n"
        "错误：私钥长度应为 32 字节（64 个 hex 字符），实际 {0} 字节（{1} 字符）。",
        work.bytes.size(), digits.size()));
  }

  SigningSecret secret{};
  std::copy(work.bytes.begin(), work.bytes.end(), secret.begin());
  // A well-formed key can still be the wrong one, so the address is derived from it and compared
  // with the miner's.
  const core::Address derived = core::address_from_public_key(core::public_key_from_secret(secret));
  if (derived != miner_address) {
    detail::wipe_bytes(secret);
    return std::unexpected(fmt::format(
        "Error: this secret belongs to address {0}, not to --miner-address {1}. Use the address "
        "derived from this secret.\n"
        "错误：该私钥对应的地址是 {0}，与 --miner-address {1} 不匹配。\n请确认 --miner-address "
        "用的是这把私钥派生的地址。",
        derived.to_string(), miner_address.to_string()));
  }
  return secret;
}

namespace {

// One --validators entry: its address text and its weight text (none without a colon), trimmed.
struct ValidatorEntry {
  // The views point into the text being walked, so an entry must not outlive it. An entry "a:" has
  // an empty weight text rather than none, and parse_weight refuses that.
  std::string_view whole;
  std::string_view address;
  std::optional<std::string_view> weight;
};

// Calls `visit` with each non-empty comma-separated entry of `text`, in order, until it returns
// false.
template <class Visit>
void for_each_validator_entry(std::string_view text, Visit visit) {
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = detail::trim_unicode_space(text.substr(0, comma));
    if (!piece.empty()) {
      // The first colon splits the entry, so "a:1:2" has the weight text "1:2", which does not
      // parse.
      const std::size_t colon = piece.find(':');
      ValidatorEntry entry{piece, detail::trim_unicode_space(piece.substr(0, colon)), std::nullopt};
      if (colon != std::string_view::npos)
        entry.weight = detail::trim_unicode_space(piece.substr(colon + 1));
      if (!visit(entry)) return;
    }
    // Tested after the visit, so the last piece, which has no comma behind it, is still handled.
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<consensus::Participant> parse_validator_list(const std::optional<std::string>& text) {
  std::vector<consensus::Participant> list;
  if (!text) return list;
  for_each_validator_entry(*text, [&](const ValidatorEntry& entry) {
    // A missing weight and one that does not parse both count as 1; an explicit 0 stays 0.
    const std::uint64_t weight = entry.weight ? parse_weight(*entry.weight).value_or(1) : 1;
    // Entries keep their order, and a repeated address is added again.
    if (auto address = core::Address::from_str(entry.address)) {
      list.push_back(consensus::Participant{*address, weight});
    } else {
      daemon_log()->warn("Ignoring invalid validator address {}: {}", entry.address,
                         address.error().debug());
    }
    return true;
  });
  return list;
}

std::optional<std::string> unparsable_validator_entry(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<std::string> unparsable;
  for_each_validator_entry(*text, [&](const ValidatorEntry& entry) {
    // Uses the same two parsers as parse_validator_list; the two must stay in step, or a start
    // could accept an entry that the list then drops or reweights.
    const bool parses = core::Address::from_str(entry.address).has_value() &&
                        (!entry.weight || parse_weight(*entry.weight).has_value());
    // Copied into a string because the entry only views the text; returning false then ends the
    // walk, so the first bad entry is the one reported.
    if (!parses) unparsable = std::string(entry.whole);
    return parses;
  });
  return unparsable;
}

}  // namespace orvane::node
