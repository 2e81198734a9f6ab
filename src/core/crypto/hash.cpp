/*
 * Converts 32-byte hashes to hex text and back, and reads them from an encoded stream, passing on
 * the reader's error.
 */
#include "core/crypto/hash.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/codec/hex.h"

namespace orvane::core {

std::string Hash::to_string() const { return "0x" + to_hex(bytes); }

bool Hash::is_zero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

DecodeResult<Hash> Hash::decode(Reader& r) {
  auto b = r.bytes32();
  if (!b) return std::unexpected(b.error());
  return Hash{*b};
}

Result<Hash> parse_hash_hex(std::string_view text) {
  if (text.size() >= 2 && text.starts_with("0x")) text.remove_prefix(2);
  auto decoded = decode_hex(text);
  if (!decoded)
    return fail(CoreError::serialization_error("Invalid hex: " + decoded.error().message()));
  // The size counts decoded bytes, not digits: 62 digits give 31 and are refused. This check also
  // keeps the copy below inside the array.
  if (decoded->size() != 32) {
    return fail(CoreError::serialization_error(
        fmt::format("Hash must be 32 bytes, got {}", decoded->size())));
  }
  Hash hash;
  std::copy(decoded->begin(), decoded->end(), hash.bytes.begin());
  return hash;
}

}  // namespace orvane::core
