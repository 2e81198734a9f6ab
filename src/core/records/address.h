// Address: 42 bytes (version, type flags, 32-byte payload, 8-byte checksum) and its text form
// "ov1" / "ovk1" / "ovc1" / "ovs1" followed by 84 lower-case hex digits.
#pragma once

#include <array>
#include <compare>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/base/error.h"

namespace orvane::core {

using AddressPayload = std::array<std::uint8_t, 32>;
using AddressChecksum = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kAddressVersion = 1;
inline constexpr std::uint8_t kAddressTypeAccount = 0x00;
inline constexpr std::uint8_t kAddressTypeContract = 0x08;

struct Address {
  static constexpr std::size_t kSize = 42;
  // Encoded as a byte string: u64 length 42, then the 42 bytes.
  static constexpr std::uint64_t kEncodedSize = 50;

  // All zero until built by one of the constructors below (such a value has no valid checksum).
  std::array<std::uint8_t, kSize> bytes{};

  // Version 1, the given type byte, the payload and the computed checksum.
  static Address make(const AddressPayload& payload, std::uint8_t type);
  // make() with the contract flag 0x08 ORed into the type (the checksum covers the ORed type).
  static Address new_contract(const AddressPayload& payload, std::uint8_t type);
  static Address account_from_payload(const AddressPayload& payload);
  // Exactly 42 bytes with a valid checksum; version and type are not examined.
  // Failures: InvalidAddress "expected 42 bytes, got {n}", "Checksum verification failed".
  static Result<Address> from_slice(ByteSpan bytes);
  // Text to address; every failure is InvalidAddress ("Invalid address prefix", "Invalid hex: ...",
  // "Invalid address length: {n}", "Checksum verification failed"). The prefix is not compared
  // with the type byte.
  static Result<Address> parse(std::string_view text);
  static Result<Address> from_str(std::string_view text) { return parse(text); }

  std::uint8_t version() const { return bytes[0]; }
  std::uint8_t type() const { return bytes[1]; }
  AddressPayload payload() const;
  // Recomputed from bytes 0..33; the stored checksum bytes are not read.
  AddressChecksum checksum() const;
  // True when the payload is 32 x 0xFF, whatever the other bytes.
  bool is_gas_burn() const;

  // The text form (87 characters for "ov1", 88 for the others); also the debug form.
  std::string to_string() const;
  static constexpr std::size_t kMaxTextSize = 88;
  // The text form written into `out`, giving its length: to_string without an allocation, for
  // writers of many addresses at once.
  std::size_t write_text(std::span<char, kMaxTextSize> out) const;
  // The length write_text gives, without writing.
  std::size_t text_size() const;

  void encode(Writer& w) const { w.byte_string(bytes); }
  std::uint64_t encoded_size() const { return kEncodedSize; }
  // Length, the bytes, then "expected 42 bytes" for any other length. The checksum is not checked.
  static DecodeResult<Address> decode(Reader& r);

  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;
};

// The checksum of the first 34 bytes: the first 8 bytes of sha256(sha256(bytes)).
AddressChecksum address_checksum(std::span<const std::uint8_t, 34> head);

// Built-in accounts, built afresh on each call.
Address treasury_address();        // payload 32 x 0x11
Address dividend_vault_address();  // payload 32 x 0xDC
Address gas_burn_address();        // payload 32 x 0xFF
Address team_address();            // a fixed text; payload 32 x 0x22 should that text not parse

}  // namespace orvane::core

template <>
struct fmt::formatter<orvane::core::Address> : fmt::formatter<std::string_view> {
  auto format(const orvane::core::Address& address, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
  }
};
