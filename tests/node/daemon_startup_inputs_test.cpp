// The header-signing secret as operators paste it, checked against the miner address, and the
// --validators list with its forgiving weights.
#include <gtest/gtest.h>

#include <string>

#include "core/codec/hex.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
#include "node/daemon/logging.h"
#include "node/daemon/startup_inputs.h"

namespace orvane::node {
namespace {

// Feeds pasted texts to check_signing_secret and compares either the decoded key or the full error
// text, then does the same for the validator list and its resulting participants. The helpers
// before the first test rebuild the expected errors in both languages, so a change of wording in
// the checker has to be mirrored there. The list tests cover two views of one input:
// parse_validator_list replaces a weight it cannot read with 1, while unparsable_validator_entry
// reports the first entry that needed such leniency.
const std::string kHexHead = "错误：私钥不是有效的十六进制（";
const std::string kHexTail =
    "）。\n请粘贴【与该 --miner-address 对应的 Ed25519 私钥（64 个 hex 字符）】。\n注意：助记词、"
    "地址字符串本身都不行。";

// The same detail goes into the English and the Chinese half, and the tests compare the whole
// string, so both halves must stay in step with the checker.
std::string hex_failure(const std::string& detail) {
  return "Error: the secret is not valid hexadecimal (" + detail +
         "). Paste the Ed25519 secret of this --miner-address (64 hex digits); a mnemonic or an address "
         "does not work.\n" +
         kHexHead + detail + kHexTail;
}

// Callers pass both counts, with two digits to a byte: 62 digits give 31 bytes, 66 give 33.
std::string length_failure(int bytes, int chars) {
  return "Error: the secret must be 32 bytes (64 hex digits), not " + std::to_string(bytes) +
         " bytes (" + std::to_string(chars) +
         " digits).\n"
         "错误：私钥长度应为 32 字节（64 个 hex 字符），实际 " +
         std::to_string(bytes) + " 字节（" + std::to_string(chars) + " 字符）。";
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char where plain char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// hex is initialised from key, so key must stay declared before it. GoogleTest builds a new
// fixture object for each test.
struct SecretCheck : ::testing::Test {
  fixtures::TestKey key = fixtures::test_key(7);
  std::string hex = core::to_hex(key.keypair.secret);
};

TEST_F(SecretCheck, PastedFormsOfTheRightSecretAreAccepted) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string spaced =
      hex.substr(0, 20) + " \t" + hex.substr(20, 20) + "\r\n" + hex.substr(40);
  // These separators take several bytes in UTF-8, so dropping ASCII whitespace byte by byte would
  // leave them in the text and fail the decoding.
  const std::string wide_spaces = hex.substr(0, 10) + "\u3000" + hex.substr(10, 10) + "\u00A0" +
                                  hex.substr(20, 10) + "\u2028" + hex.substr(30) + "\u205F";
  // Prefixes may repeat, and a lower-case one may stand before an upper-case one; the reverse
  // order is refused in the next test. The byte order mark is dropped in the middle of the digits
  // as well as at the start.
  for (const std::string& text :
       {hex, "0x" + hex, upper(hex), "0X" + upper(hex), "0x0x" + hex, "0X0X" + hex, "0x0X" + hex,
        bom + "0x" + hex + "\n", "  0x" + spaced + "\n\n", hex.substr(0, 32) + bom + hex.substr(32),
        wide_spaces}) {
    auto checked = check_signing_secret(text, key.address);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a key.
    ASSERT_TRUE(checked.has_value()) << text << "\n" << checked.error();
    EXPECT_EQ(core::to_hex(*checked), hex);
  }
}

TEST_F(SecretCheck, MalformedSecretsAreRejectedWithTheirReason) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions count from the first character after the removed prefix, so the 0x row reports 3,
  // not 5. In the 0X0x row, dropping 0X leaves 0x plus 62 digits: 64 characters, an even length,
  // so the digit check is reached and stops at the x in position 1. The two bytes C3 A9 replace
  // two digits, and the first is reported as U+00C3, which is C3 83 in UTF-8.
  const Case cases[] = {
      {"", length_failure(0, 0)},
      {hex.substr(0, 63), hex_failure("Odd number of digits")},
      // Odd length is judged before any digit: this one has a bad digit as well.
      {"zz" + hex.substr(0, 61), hex_failure("Odd number of digits")},
      {hex.substr(0, 62), length_failure(31, 62)},
      {hex + "00", length_failure(33, 66)},
      {hex.substr(0, 2) + "g" + hex.substr(3), hex_failure("Invalid character 'g' at position 2")},
      {"0x" + hex.substr(0, 3) + "g" + hex.substr(4),
       hex_failure("Invalid character 'g' at position 3")},
      // An upper-case prefix then a lower-case one: the lower-case x stays and is the bad digit.
      {"0X0x" + hex.substr(0, 62), hex_failure("Invalid character 'x' at position 1")},
      // A non-ASCII byte is shown as a character, a control byte escaped.
      {"\xC3\xA9" + hex.substr(2), hex_failure("Invalid character '\xC3\x83' at position 0")},
      {hex.substr(0, 5) + "\x01" + hex.substr(6),
       hex_failure("Invalid character '\\u{1}' at position 5")},
  };
  for (const Case& c : cases) {
    auto checked = check_signing_secret(c.text, key.address);
    ASSERT_FALSE(checked.has_value()) << c.text;
    EXPECT_EQ(checked.error(), c.message) << c.text;
    // An error may end up in a terminal or log, so it must not repeat the full secret.
    EXPECT_EQ(checked.error().find(hex), std::string::npos);
  }
}

TEST_F(SecretCheck, TheSecretOfAnotherKeyNamesBothAddresses) {
  const fixtures::TestKey other = fixtures::test_key(8);
  auto checked = check_signing_secret(core::to_hex(other.keypair.secret), key.address);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "Error: this secret belongs to address " + other.address.to_string() +
                                 ", not to --miner-address " + key.address.to_string() +
                                 ". Use the address derived from this secret.\n"
                                 "错误：该私钥对应的地址是 " +
                                 other.address.to_string() + "，与 --miner-address " +
                                 key.address.to_string() +
                                 " 不匹配。\n请确认 --miner-address 用的是这把私钥派生的地址。");
  // Here the pasted secret is well formed and decodes, so the message has to identify it by its
  // address alone.
  EXPECT_EQ(checked.error().find(core::to_hex(other.keypair.secret)), std::string::npos);

  // An address whose payload is the bare public key, as a generated miner address is, belongs
  // to no secret, not even its own key's.
  const core::Address unhashed = core::Address::make(key.keypair.public_key, 0);
  EXPECT_FALSE(check_signing_secret(hex, unhashed).has_value());
}

TEST(ValidatorList, EntriesKeepTheirOrderAndBadWeightsBecomeOne) {
  const std::string a = fixtures::test_key(1).address.to_string();
  const std::string b = fixtures::test_key(2).address.to_string();
  const core::Address aa = fixtures::test_key(1).address;
  const core::Address bb = fixtures::test_key(2).address;
  using P = consensus::Participant;
  struct Case {
    std::string text;
    std::vector<P> list;
  };
  // Blank entries vanish, while a repeated address stays as a separate participant. A weight of 0
  // is valid and kept. 18446744073709551615 is UINT64_MAX and still fits; one more overflows and
  // becomes 1. One plus sign is accepted, two are not, and in a:5:6 the weight as a whole fails to
  // parse.
  const Case cases[] = {
      {" " + a + ":5 , ,\t" + b, {P{aa, 5}, P{bb, 1}}},
      {a + ":abc," + a + ":-3," + a + ":," + a + ":+," + a + ":5:6",
       {P{aa, 1}, P{aa, 1}, P{aa, 1}, P{aa, 1}, P{aa, 1}}},
      {a + ":+7," + b + ": 0 ," + a + " : 18446744073709551615",
       {P{aa, 7}, P{bb, 0}, P{aa, UINT64_MAX}}},
      {a + ":18446744073709551616," + b + ":++1", {P{aa, 1}, P{bb, 1}}},
      {",,, ,", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_validator_list(c.text), c.list) << c.text;
  EXPECT_TRUE(parse_validator_list(std::nullopt).empty());
}

TEST(ValidatorList, AnUnparsableAddressIsDroppedWithOneWarning) {
  const core::Address a = fixtures::test_key(1).address;
  // The capture has to exist before the parse, or the warning would be missed.
  fixtures::LogCapture log({daemon_log()});
  const auto list = parse_validator_list("nonsense:4, " + a.to_string() + ":3");
  EXPECT_EQ(list, (std::vector<consensus::Participant>{{a, 3}}));
  const auto warnings = log.warnings();
  // Stops the test here on a wrong count, since warnings[0] below needs an element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("Ignoring invalid validator address nonsense: InvalidAddress(\""))
      << warnings[0];
}

TEST(ValidatorList, TheFirstEntryThatDoesNotParseIsNamed) {
  const std::string a = fixtures::test_key(1).address.to_string();
  const std::string b = fixtures::test_key(2).address.to_string();
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> entry;
  };
  // An entry comes back with its weight, as in nonsense:4, and the later bad entry b:x goes
  // unmentioned. Blank entries, spaces, +7 and 0 count as parsable, just as the list parser takes
  // them.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" " + a + ":5 , ,\t" + b + ":+7, " + a + " : 0", std::nullopt},
      {a + ",nonsense:4," + b + ":x", "nonsense:4"},
      {a + ":abc", a + ":abc"},
      {a + ":5:6", a + ":5:6"},
      {a + ":", a + ":"},
      {b + ":18446744073709551616", b + ":18446744073709551616"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unparsable_validator_entry(c.text), c.entry) << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace orvane::node
