/*
 * Checks the text and byte forms of the basic values: hex digits, 32-byte hashes, coin amounts and
 * quoted debug text. Most tests run a table of inputs with their exact outputs or error texts, so
 * a changed word in a message fails as a changed value does. Hash parsing builds on hex decoding
 * and wraps its errors, and several expected encodings are written with the hex encoder, so a
 * fault in the hex code shows up in more than one test.
 */
#include <gtest/gtest.h>

#include "core/records/amount.h"
#include "core/codec/debug_text.h"
#include "core/crypto/hash.h"
#include "core/codec/hex.h"
#include "fixtures/bytes.h"

namespace orvane::core {
namespace {

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(to_hex(Bytes{}), "");
  EXPECT_EQ(to_hex(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
}

// Sixteen bytes are encoded at a time and a length that is no multiple of sixteen ends with an
// overlapping block: every length around the block size, with every byte value and both nibble
// ranges (digits and letters) at every position, must give the digits one byte at a time would.
TEST(Hex, EveryLengthAndByteValueGivesItsTwoDigits) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t length = 0; length <= 70; ++length) {
    // Seven starting values from 0 to 222 shift the pattern. The step 89 is odd, so the bytes
    // within one input are all different modulo 256.
    for (int start = 0; start < 256; start += 37) {
      Bytes bytes(length);
      for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(start + 89 * i);
      std::string expected;
      for (std::uint8_t b : bytes) {
        expected.push_back(kDigits[b >> 4]);
        expected.push_back(kDigits[b & 0x0F]);
      }
      // One guard character stands on each side, and writing starts at offset 1. A block store
      // that runs over either end replaces a '#'; for length 0 the result must stay "##".
      std::string written(2 * length + 2, '#');  // nothing past the digits is touched
      write_hex(bytes, written.data() + 1);
      EXPECT_EQ(written, "#" + expected + "#") << "length " << length << ", start " << start;
      EXPECT_EQ(to_hex(bytes), expected);
    }
  }
}

TEST(Hex, DecodeResultsAndFailureTexts) {
  struct Case {
    std::string input;
    // An empty optional marks an expected failure. It is distinct from an empty Bytes, which is
    // the valid result of decoding "".
    std::optional<Bytes> bytes;
    std::string error;
  };
  // The text with a NUL is built with an explicit length, since a plain C string would end there.
  // The \x01 literal is split because a hex escape would otherwise take the following 0 as one
  // more digit.
  const Case cases[] = {
      {"", Bytes{}, ""},
      {"00fFaB", Bytes{0x00, 0xFF, 0xAB}, ""},
      {"abc", std::nullopt, "Odd number of digits"},
      // The length is checked before any character, so a bad character in odd-length text is not named.
      {"zzz", std::nullopt, "Odd number of digits"},
      {"0g", std::nullopt, "Invalid character 'g' at position 1"},
      {"g0", std::nullopt, "Invalid character 'g' at position 0"},
      {"00 1", std::nullopt, "Invalid character ' ' at position 2"},
      {"0x00", std::nullopt, "Invalid character 'x' at position 1"},
      {std::string("0\t"), std::nullopt, "Invalid character '\\t' at position 1"},
      {std::string("00\x01"
                   "0",
                   4),
       std::nullopt, "Invalid character '\\u{1}' at position 2"},
      {std::string("0\0", 2), std::nullopt, "Invalid character '\\0' at position 1"},
      {"0'", std::nullopt, "Invalid character '\\'' at position 1"},
      {"0\\", std::nullopt, "Invalid character '\\\\' at position 1"},
      // A byte of a multi-byte character is shown as the character of that byte's value.
      {"0\xC3", std::nullopt, "Invalid character '\xC3\x83' at position 1"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_hex(c.input);
    if (c.bytes) {
      ASSERT_TRUE(decoded.has_value()) << c.input;
      EXPECT_EQ(*decoded, *c.bytes);
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.input;
      EXPECT_EQ(decoded.error().kind(), ErrorKind::SerializationError) << c.input;
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

TEST(Hash, TextFormAndEncoding) {
  EXPECT_EQ(Hash{}.to_string(), "0x" + std::string(64, '0'));
  Hash h;
  // The bytes run from F0 to FF twice, so every low digit occurs and the order is visible in the
  // text.
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(0xF0 + (i % 16));
  EXPECT_EQ(fmt::format("{}", h), "0x" + std::string("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff") +
                                      "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes encoded = to_bytes(h);
  // A hash is encoded as its 32 bytes alone, with no length in front.
  EXPECT_EQ(encoded, Bytes(h.bytes.begin(), h.bytes.end()));
  EXPECT_EQ(*from_bytes<Hash>(encoded), h);
  EXPECT_TRUE(Hash{}.is_zero());
  EXPECT_FALSE(h.is_zero());
}

TEST(Hash, ParseHashHex) {
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const auto plain = parse_hash_hex(digits);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->bytes[1], 0x11);
  EXPECT_EQ(plain->bytes[31], 0xFF);
  // The prefix is optional, and digits of either case give the same hash.
  EXPECT_EQ(parse_hash_hex("0x" + digits), plain);
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parse_hash_hex(upper), plain);

  // Positions in the messages count from the text after a removed "0x". An upper-case "0X" is not
  // removed, so its X is the bad character at position 1. Decoding runs before the size check, so
  // 63 digits are reported as odd and not as too short.
  const std::pair<std::string, std::string> failures[] = {
      {"0X" + digits, "Invalid hex: Invalid character 'X' at position 1"},
      {digits.substr(0, 62), "Hash must be 32 bytes, got 31"},
      {"0x" + digits + "00", "Hash must be 32 bytes, got 33"},
      {digits.substr(0, 63), "Invalid hex: Odd number of digits"},
      {"0x", "Hash must be 32 bytes, got 0"},
      {"", "Hash must be 32 bytes, got 0"},
      {"0", "Invalid hex: Odd number of digits"},
      // Only one prefix is removed.
      {"0x0x" + digits.substr(0, 60), "Invalid hex: Invalid character 'x' at position 1"},
  };
  for (const auto& [text, error] : failures) {
    auto parsed = parse_hash_hex(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::SerializationError) << text;
    EXPECT_EQ(parsed.error().message(), error) << text;
  }
}

TEST(Amount, FormatAmount) {
  // The fraction has 18 places and loses its trailing zeros: 340 units are 000000000000000340 and
  // print as 00000000000000034. A whole amount prints without a point.
  const std::pair<u128, std::string> cases[] = {
      {0, "0 ORVANE"},
      {1, "0.000000000000000001 ORVANE"},
      {kBaseUnitsPerCoin, "1 ORVANE"},
      {kBaseUnitsPerCoin + kBaseUnitsPerCoin / 2, "1.5 ORVANE"},
      {kBaseUnitsPerCoin / 10, "0.1 ORVANE"},
      {kBaseUnitsPerCoin * 210'000'000'000ULL, "210000000000 ORVANE"},
      {kBaseUnitsPerCoin * 12 + 340, "12.00000000000000034 ORVANE"},
      {kU128Max, "340282366920938463463.374607431768211455 ORVANE"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_amount(Amount{value}), text);
    EXPECT_EQ(fmt::format("{}", Amount{value}), text);
  }
}

TEST(Amount, DecimalTextBothWays) {
  const std::pair<u128, std::string> exact[] = {
      {0, "0"},
      {9, "9"},
      {kBaseUnitsPerCoin, "1000000000000000000"},
      {u128{1} << 64, "18446744073709551616"},
      {kU128Max, "340282366920938463463374607431768211455"},
  };
  for (const auto& [value, text] : exact) {
    EXPECT_EQ(u128_to_decimal(value), text);
    EXPECT_EQ(u128_from_decimal(text), value);
  }
  // Leading zeros are read but not written back, so this value stands apart from the table that
  // goes both ways.
  EXPECT_EQ(u128_from_decimal("007"), u128{7});
  // Only plain digits are accepted: no sign, space, exponent, prefix or separator. The number
  // ending in 456 is one more than the largest u128 and must be refused, not wrapped to 0.
  for (const char* bad :
       {"", "-1", "+1", " 1", "1 ", "1e3", "0x10", "1_000",
        "340282366920938463463374607431768211456", "1000000000000000000000000000000000000000"}) {
    EXPECT_EQ(u128_from_decimal(bad), std::nullopt) << bad;
  }
}

TEST(Amount, EncodesAsLittleEndianU128AndSaturates) {
  const Amount a{(u128{0x0102} << 64) | 0x0A0B};
  // The low half 0x0A0B comes first as 0b 0a, and the high half 0x0102 starts at byte 8 as 02 01.
  EXPECT_EQ(to_hex(to_bytes(a)), "0b0a0000000000000201000000000000");
  EXPECT_EQ(from_bytes<Amount>(to_bytes(a)), a);
  EXPECT_EQ(saturating_add(kU128Max - 1, 1), kU128Max);
  // The true sum is 2^128, which would wrap to 0. The line above reaches the maximum exactly and
  // does not need the clamp.
  EXPECT_EQ(saturating_add(kU128Max - 1, 2), kU128Max);
  EXPECT_EQ(saturating_add(2, 3), u128{5});
  // 2^127 still fits; one more doubling on the next line gives 2^128 and is clamped.
  EXPECT_EQ(saturating_mul(u128{1} << 64, u128{1} << 63), u128{1} << 127);
  EXPECT_EQ(saturating_mul(u128{1} << 64, u128{1} << 64), kU128Max);
  EXPECT_EQ(saturating_mul(0, kU128Max), u128{0});
}

TEST(DebugText, QuotingOfUnusualCharacters) {
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("\x7f\xC2\x85\xE2\x80\x8B"), "\"\\u{7f}\\u{85}\\u{200b}\"");
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(debug_quote("bad \xFF byte"), "\"bad \\x{ff} byte\"");
  // A double quote needs no escape between single quotes.
  EXPECT_EQ(debug_quote_char('"'), "'\"'");
  EXPECT_EQ(debug_quote_char(0x1F600), "'\xF0\x9F\x98\x80'");
}

}  // namespace
}  // namespace orvane::core
