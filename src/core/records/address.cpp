/*
 * Builds 42-byte addresses from payloads, raw bytes or text and writes them back out, with a
 * checksum over the first 34 bytes tying version, type and payload together. Construction runs
 * through make, which computes the checksum, while from_slice and parse accept bytes only when the
 * stored checksum equals a freshly computed one. The record decoder checks the length alone, so an
 * address it returns can still be one that from_slice would refuse.
 */
#include "core/records/address.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/crypto/sha256.h"

namespace orvane::core {
namespace {

constexpr std::size_t kHeadSize = 34;  // version, type, payload: what the checksum covers

// Recomputes the checksum from bytes 0..33 and compares it with the 8 stored at 34..41. Version
// and type are covered too, so altering either without a new checksum makes the comparison fail.
bool checksum_matches(const std::array<std::uint8_t, Address::kSize>& bytes) {
  const AddressChecksum expected =
      address_checksum(std::span<const std::uint8_t, kHeadSize>(bytes.data(), kHeadSize));
  return std::equal(expected.begin(), expected.end(), bytes.begin() + kHeadSize);
}

Address repeated_payload_account(std::uint8_t byte) {
  AddressPayload payload;
  payload.fill(byte);
  return Address::account_from_payload(payload);
}

}  // namespace

AddressChecksum address_checksum(std::span<const std::uint8_t, 34> head) {
  const Hash once = sha256(head);
  // The second round hashes the 32 raw bytes of the first digest, not its hex text.
  const Hash twice = sha256(once.bytes);
  AddressChecksum out;
  std::copy_n(twice.bytes.begin(), out.size(), out.begin());
  return out;
}

Address Address::make(const AddressPayload& payload, std::uint8_t type) {
  Address a;
  a.bytes[0] = kAddressVersion;
  a.bytes[1] = type;
  std::copy(payload.begin(), payload.end(), a.bytes.begin() + 2);
  // Must follow the writes of version, type and payload: checksum() reads those 34 bytes from the
  // object itself.
  const AddressChecksum sum = a.checksum();
  std::copy(sum.begin(), sum.end(), a.bytes.begin() + kHeadSize);
  return a;
}

Address Address::new_contract(const AddressPayload& payload, std::uint8_t type) {
  // Type 0 becomes 0x08 and type 0x02 becomes 0x0A; flags already set are kept.
  return make(payload, static_cast<std::uint8_t>(type | kAddressTypeContract));
}

Address Address::account_from_payload(const AddressPayload& payload) {
  return make(payload, kAddressTypeAccount);
}

Result<Address> Address::from_slice(ByteSpan bytes) {
  if (bytes.size() != kSize) {
    return fail(
        CoreError::invalid_address(fmt::format("expected {} bytes, got {}", kSize, bytes.size())));
  }
  Address a;
  std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
  if (!checksum_matches(a.bytes))
    return fail(CoreError::invalid_address("Checksum verification failed"));
  return a;
}

Result<Address> Address::parse(std::string_view text) {
  if (text.size() < 3) return fail(CoreError::invalid_address("Invalid address prefix"));
  // No text matches both this and a four-character prefix, since the third character is '1' here
  // and a letter there. Three characters are dropped here and four below, so that only the hex
  // digits remain.
  if (text.starts_with("ov1")) {
    text.remove_prefix(3);
  } else if (text.size() == 3) {
    return fail(CoreError::invalid_address("Invalid address prefix"));
  } else if (text.starts_with("ovs1") || text.starts_with("ovc1") || text.starts_with("ovk1")) {
    text.remove_prefix(4);
  } else {
    return fail(CoreError::invalid_address("Invalid address prefix"));
  }
  auto decoded = decode_hex(text);
  if (!decoded)
    return fail(CoreError::invalid_address("Invalid hex: " + decoded.error().message()));
  if (decoded->size() != kSize) {
    return fail(
        CoreError::invalid_address(fmt::format("Invalid address length: {}", decoded->size())));
  }
  Address a;
  // The size test above is what keeps this copy inside the fixed array.
  std::copy(decoded->begin(), decoded->end(), a.bytes.begin());
  if (!checksum_matches(a.bytes))
    return fail(CoreError::invalid_address("Checksum verification failed"));
  return a;
}

AddressPayload Address::payload() const {
  AddressPayload out;
  std::copy_n(bytes.begin() + 2, out.size(), out.begin());
  return out;
}

AddressChecksum Address::checksum() const {
  return address_checksum(std::span<const std::uint8_t, kHeadSize>(bytes.data(), kHeadSize));
}

bool Address::is_gas_burn() const {
  return std::all_of(bytes.begin() + 2, bytes.begin() + kHeadSize,
                     [](std::uint8_t b) { return b == 0xFF; });
}

namespace {

std::string_view text_prefix(std::uint8_t type) {
  // The highest flag wins when several are set: 0x0A has both 0x08 and 0x02 and gives "ovk1". A
  // type with none of the three bits gives "ov1".
  return (type & 0x08) ? "ovk1" : (type & 0x04) ? "ovc1" : (type & 0x02) ? "ovs1" : "ov1";
}

}  // namespace

std::size_t Address::text_size() const { return text_prefix(type()).size() + 2 * kSize; }

// Writes the prefix and then 84 hex digits with no terminating zero, so callers must use the
// returned length: 3 + 84 = 87 or 4 + 84 = 88.
std::size_t Address::write_text(std::span<char, kMaxTextSize> out) const {
  const std::string_view prefix = text_prefix(type());
  char* p = std::copy(prefix.begin(), prefix.end(), out.data());
  write_hex(bytes, p);
  return prefix.size() + 2 * bytes.size();
}

std::string Address::to_string() const {
  std::array<char, kMaxTextSize> text;
  return std::string(text.data(), write_text(text));
}

DecodeResult<Address> Address::decode(Reader& r) {
  auto length = r.u64();
  if (!length) return std::unexpected(length.error());
  // Tested before take, so a huge declared length ends as an end-of-input error and the body below
  // can be dereferenced without a check of its own.
  if (*length > r.remaining()) return std::unexpected(empty_eof_error());
  auto body = r.take(*length);
  // Judged only after the body has been taken, so a wrong length that fits the input reports a
  // length error, while one that runs past the end reports end of input.
  if (*length != kSize) return std::unexpected(address_length_error());
  Address a;
  std::copy(body->begin(), body->end(), a.bytes.begin());
  return a;
}

Address treasury_address() { return repeated_payload_account(0x11); }
Address dividend_vault_address() { return repeated_payload_account(0xDC); }
Address gas_burn_address() { return repeated_payload_account(0xFF); }

Address team_address() {
  constexpr std::string_view kTeamAddressText =
      "ov101008da506e19729922addb8593a01239ebcc1283fd43190b7a420720896a590eff4f1ff5033b372e274";
  auto parsed = Address::parse(kTeamAddressText);
  return parsed ? *parsed : repeated_payload_account(0x22);
}

}  // namespace orvane::core
