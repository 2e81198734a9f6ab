/*
 * Hashes bytes with libsodium's short-input hash under a random key that is drawn on first use and
 * shared by later calls.
 */
#include "core/crypto/keyed_hash.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace orvane::core {

namespace {

std::array<unsigned char, crypto_shorthash_KEYBYTES> draw_key() {
  // A repeated sodium_init returns 1, so only a negative result is fatal.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "fatal: libsodium initialisation failed\n");
    std::abort();
  }
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key;
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

std::uint64_t keyed_hash(ByteSpan bytes) {
  // Initialisation of a local static runs once even when threads arrive together.
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = draw_key();
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, bytes.data(), bytes.size(), key.data());
  std::uint64_t value;
  std::memcpy(&value, out, sizeof value);
  return value;
}

}  // namespace orvane::core
