/*
 * Exercises the 42-byte address: a version byte, a type byte, 32 payload bytes from offset 2 and
 * an 8-byte checksum from offset 34. The text form is a prefix chosen by the type, followed by all
 * 42 bytes as 84 hex digits. Parsing text and reading a raw slice both verify the checksum,
 * whereas the record decoder checks only the length. Tests that edit bytes directly thus hold a
 * stale checksum until they recompute it, and several rely on that.
 */
#include "core/records/address.h"

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "fixtures/bytes.h"
#include "fixtures/values.h"

namespace orvane::core {
namespace {

using fixtures::hx;

using fixtures::payload_of;

TEST(Address, BuiltInAddresses) {
  struct Case {
    const char* what;
    Address address;
    std::uint8_t payload_byte;
    const char* checksum_hex;
  };
  const Case cases[] = {
      {"treasury", treasury_address(), 0x11, "1cef68986220af37"},
      {"dividend vault", dividend_vault_address(), 0xDC, "86373ea21b71869b"},
      {"gas burn", gas_burn_address(), 0xFF, "a862bfb86d357b4c"},
      {"all-zero payload", Address::account_from_payload(payload_of(0x00)), 0x00,
       "0d1a5e674e38abcf"},
      {"team fallback payload", Address::account_from_payload(payload_of(0x22)), 0x22,
       "cc413306e772492d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.address.version(), 1);
    EXPECT_EQ(c.address.type(), 0);
    EXPECT_EQ(c.address.payload(), payload_of(c.payload_byte));
    const std::string payload_hex = to_hex(payload_of(c.payload_byte));
    // After the prefix ov1 come version 01 and type 00, then payload and checksum: 3 + 84 = 87
    // characters.
    const std::string text = "ov10100" + payload_hex + c.checksum_hex;
    EXPECT_EQ(c.address.to_string(), text);
    EXPECT_EQ(text.size(), 87u);
    EXPECT_EQ(Address::parse(text), c.address);
  }
  EXPECT_EQ(treasury_address().to_string(), "ov10100" + std::string(64, '1') + "1cef68986220af37");
}

TEST(Address, TeamAddressIsTheFixedText) {
  const std::string text =
      "ov101008da506e19729922addb8593a01239ebcc1283fd43190b7a420720896a590eff4f1ff5033b372e274";
  const Address team = team_address();
  EXPECT_EQ(team.to_string(), text);
  EXPECT_EQ(team.version(), 1);
  EXPECT_EQ(team.type(), 0);
  EXPECT_NE(team, Address::account_from_payload(payload_of(0x22)));
  EXPECT_EQ(to_hex(team.payload()),
            "8da506e19729922addb8593a01239ebcc1283fd43190b7a420720896a590eff4");
}

TEST(Address, PrefixFollowsTheTypeFlags) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {0x00, "ov1"},  {0x01, "ov1"},  {0x02, "ovs1"}, {0x04, "ovc1"},
      {0x06, "ovc1"}, {0x08, "ovk1"}, {0x0C, "ovk1"}, {0x0E, "ovk1"},
  };
  // The highest flag wins: 0x08 gives ovk1 even together with 0x04 and 0x02 (0x0E), 0x04 gives
  // ovc1 even together with 0x02 (0x06), and 0x01 has no effect on the prefix.
  for (const auto& [type, prefix] : cases) {
    const Address a = Address::make(payload_of(0x33), type);
    const std::string text = a.to_string();
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << int(type);
    EXPECT_EQ(text.size(), prefix.size() + 84) << int(type);
    EXPECT_EQ(text.substr(prefix.size()), to_hex(a.bytes)) << int(type);
    EXPECT_EQ(fmt::format("{}", a), text);
  }
}

TEST(Address, ContractAddressesOrTheFlagIntoTheCheckedType) {
  const Address c = Address::new_contract(payload_of(0x44), 0x04);
  EXPECT_EQ(c.type(), 0x0C);
  // 0x04 | 0x08 is 0x0C. Equality covers the checksum bytes as well, so the checksum has to belong
  // to the final type and not to the 0x04 passed in.
  EXPECT_EQ(c, Address::make(payload_of(0x44), 0x0C));
  EXPECT_TRUE(Address::from_slice(c.bytes).has_value());
  EXPECT_EQ(Address::new_contract(payload_of(0x44), 0).type(), 0x08);
}

struct ParseFailure {
  std::string text;
  std::string message;
};

TEST(Address, ParseFailures) {
  const std::string good_hex = to_hex(treasury_address().bytes);  // 84 digits
  std::string bad_checksum = good_hex;
  // The replacement is chosen to differ from the digit that is there, so the text is certain to be
  // altered.
  bad_checksum[83] = bad_checksum[83] == '7' ? '8' : '7';
  std::string bad_payload = good_hex;
  // Digit 10 is the first half of byte 5, inside the payload, where the treasury address has a 1.
  bad_payload[10] = '2';
  std::string bad_version = good_hex;
  bad_version[1] = '2';
  // The rows show the order of the checks: prefix, even number of digits, valid digits, length,
  // checksum. A trailing space makes 85 characters and is reported as an odd count, not as a bad
  // character. Positions count from the first digit after the prefix.
  const ParseFailure cases[] = {
      {"", "Invalid address prefix"},
      {"ov", "Invalid address prefix"},
      {"ovk", "Invalid address prefix"},
      {"ov1", "Invalid address length: 0"},
      {"ovk1", "Invalid address length: 0"},
      {"OV1" + good_hex, "Invalid address prefix"},
      {"Ov1" + good_hex, "Invalid address prefix"},
      {" ov1" + good_hex, "Invalid address prefix"},
      {"ov2" + good_hex, "Invalid address prefix"},
      {"ovx1" + good_hex, "Invalid address prefix"},
      {"ov1" + good_hex.substr(0, 83), "Invalid hex: Odd number of digits"},
      {"ov1" + good_hex + "00", "Invalid address length: 43"},
      {"ov1" + good_hex.substr(0, 82), "Invalid address length: 41"},
      {"ov1" + good_hex.substr(0, 82) + "g0", "Invalid hex: Invalid character 'g' at position 82"},
      {"ov1 " + good_hex.substr(1), "Invalid hex: Invalid character ' ' at position 0"},
      {"ov1" + good_hex + " ", "Invalid hex: Odd number of digits"},
      {"ov1" + bad_checksum, "Checksum verification failed"},
      {"ov1" + bad_payload, "Checksum verification failed"},
      {"ov1" + bad_version, "Checksum verification failed"},
  };
  for (const auto& c : cases) {
    auto parsed = Address::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidAddress) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
  // message() holds the bare reason, while to_string() puts the text of the error kind in front of
  // it.
  EXPECT_EQ(Address::from_str("ov1" + bad_checksum).error().to_string(),
            "Invalid address: Checksum verification failed");
}

TEST(Address, ParseAcceptsAnyPrefixAndUpperCaseDigits) {
  const Address account = treasury_address();
  const Address contract = Address::new_contract(payload_of(0x55), 0);
  const std::string account_hex = to_hex(account.bytes);
  const std::string contract_hex = to_hex(contract.bytes);
  // The prefix must be one of the four but need not match the type byte, so an account written
  // with ovk1 still parses to the same account.
  for (const char* prefix : {"ov1", "ovs1", "ovc1", "ovk1"}) {
    EXPECT_EQ(Address::parse(prefix + account_hex), account) << prefix;
    EXPECT_EQ(Address::parse(prefix + contract_hex), contract) << prefix;
  }
  std::string upper = contract_hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const auto parsed = Address::parse("ov1" + upper);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, contract);
  // The original spelling is not kept: printing picks the prefix from the type again and writes
  // lower-case digits.
  EXPECT_EQ(parsed->to_string(), "ovk1" + contract_hex);
}

TEST(Address, FromSlice) {
  const Address t = treasury_address();
  EXPECT_EQ(Address::from_slice(t.bytes), t);
  const std::pair<Bytes, std::string> failures[] = {
      {Bytes(t.bytes.begin(), t.bytes.begin() + 41), "expected 42 bytes, got 41"},
      {Bytes{}, "expected 42 bytes, got 0"},
      {[&] {
         Bytes b(t.bytes.begin(), t.bytes.end());
         b.push_back(0);
         return b;
       }(),
       "expected 42 bytes, got 43"},
      {[&] {
         Bytes b(t.bytes.begin(), t.bytes.end());
         // This spoils the stored checksum, and the next row spoils the first payload byte
         // instead, so a mismatch is caught from either side.
         b[41] ^= 1;
         return b;
       }(),
       "Checksum verification failed"},
      {[&] {
         Bytes b(t.bytes.begin(), t.bytes.end());
         b[2] ^= 1;
         return b;
       }(),
       "Checksum verification failed"},
  };
  for (const auto& [bytes, message] : failures) {
    auto a = Address::from_slice(bytes);
    ASSERT_FALSE(a.has_value()) << message;
    EXPECT_EQ(a.error().kind(), ErrorKind::InvalidAddress);
    EXPECT_EQ(a.error().message(), message);
  }
  // Version and type are not examined.
  Address odd = Address::make(payload_of(0x66), 0x7F);
  // The checksum covers the version byte, so changing it after make() requires a new checksum at
  // offset 34; without it from_slice would fail for that reason.
  odd.bytes[0] = 9;
  const AddressChecksum sum = odd.checksum();
  std::copy(sum.begin(), sum.end(), odd.bytes.begin() + 34);
  EXPECT_EQ(Address::from_slice(odd.bytes), odd);
}

TEST(Address, RecordEncoding) {
  const Address t = treasury_address();
  const Bytes encoded = to_bytes(t);
  // An 8-byte little-endian length, 42 or 0x2a, precedes the 42 bytes.
  EXPECT_EQ(encoded.size(), 50u);
  EXPECT_EQ(to_hex(encoded), "2a00000000000000" + to_hex(t.bytes));
  EXPECT_EQ(from_bytes<Address>(encoded), t);

  // A stored checksum is not checked when decoding.
  Address corrupt = t;
  corrupt.bytes[41] ^= 0xFF;
  EXPECT_EQ(from_bytes<Address>(to_bytes(corrupt)), corrupt);

  const std::string body42 = to_hex(t.bytes);
  // The announced number of bytes is read first and compared with 42 afterwards. A length of 43
  // with 43 bytes is thus a wrong size, but with only 42 bytes it is a read failure. Running out
  // inside the byte run leaves the reason after "io error: " empty, unlike running out inside the
  // length itself.
  const std::pair<std::string, std::string> failures[] = {
      {"2b00000000000000" + body42 + "00", "expected 42 bytes"},
      {"2b00000000000000" + body42, "io error: "},
      {"2900000000000000" + body42.substr(0, 82), "expected 42 bytes"},
      {"2900000000000000" + body42.substr(0, 80), "io error: "},
      {"2a00000000000000" + body42.substr(0, 82), "io error: "},
      {"2a000000", "io error: unexpected end of file"},
  };
  for (const auto& [hex, text] : failures) {
    auto decoded = from_bytes_plain<Address>(hx(hex));
    ASSERT_FALSE(decoded.has_value()) << hex;
    EXPECT_EQ(decoded.error().text, text) << hex;
  }
  // from_bytes puts "deserialize: " before the text that from_bytes_plain reports.
  EXPECT_EQ(from_bytes<Address>(hx("2900000000000000" + body42.substr(0, 82))).error().text,
            "deserialize: expected 42 bytes");
}

TEST(Address, GasBurnIsAnyAddressWithAnAllFfPayload) {
  EXPECT_TRUE(gas_burn_address().is_gas_burn());
  EXPECT_FALSE(treasury_address().is_gas_burn());
  Address odd;
  odd.bytes.fill(0x07);
  // Only bytes 2 to 33 are set to 0xFF. Version, type and checksum stay at 0x07, which shows that
  // the test for gas burn looks at the payload alone.
  std::fill(odd.bytes.begin() + 2, odd.bytes.begin() + 34, 0xFF);
  EXPECT_TRUE(odd.is_gas_burn());
  odd.bytes[33] = 0xFE;
  EXPECT_FALSE(odd.is_gas_burn());
}

TEST(Address, ChecksumIsRecomputedNotRead) {
  Address t = treasury_address();
  const AddressChecksum real = t.checksum();
  // Byte 40 lies in the stored checksum, which is not part of the input to checksum().
  t.bytes[40] ^= 0x55;
  EXPECT_EQ(t.checksum(), real);
  EXPECT_EQ(to_hex(real), "1cef68986220af37");
}

}  // namespace
}  // namespace orvane::core
