/*
 * Protects the frame bodies of one connection with keys that both ends derive from a shared token
 * and the two handshake nonces. derive_session_keys turns these into one key per direction, and
 * SessionCipher::for_role hands them out so that the key one side sends with is the key the other
 * receives with. A SendCipher and the peer's ReceiveCipher then count frames in step from 0, and
 * each body carries its count as the nonce. Bodies must therefore reach decrypt in the order they
 * were encrypted. A libcrypto failure ends the process instead of returning an error.
 */
#include "network/session_cipher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// The keystream runs on the bare SHA-256 compression: one per 32 bytes, which the digest
// interfaces would bury under their own bookkeeping.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace orvane::network {
namespace {

// After such a failure there is no digest or nonce to go on with, so callers need no error path.
[[noreturn]] void crypto_fatal(const char* what) {
  std::fprintf(stderr, "fatal: libcrypto %s failed\n", what);
  std::abort();
}

// Shifts make the result independent of the host's byte order: 0x0102 becomes 02 01 and six zero
// bytes.
void put_u64_le(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64_le(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// SHA-256(key || nonce || data), the tag of an encrypted body.
Key32 body_tag(const Key32& key, const std::uint8_t nonce_le[8], core::ByteSpan data) {
  SHA256_CTX ctx;
  Key32 out{};
  // An empty body skips its update, since an empty span may hold a null pointer; the tag then
  // covers key and nonce alone.
  const bool ok = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, key.data(), key.size()) == 1 &&
                  SHA256_Update(&ctx, nonce_le, 8) == 1 &&
                  (data.empty() || SHA256_Update(&ctx, data.data(), data.size()) == 1) &&
                  SHA256_Final(out.data(), &ctx) == 1;
  if (!ok) crypto_fatal("SHA-256");
  return out;
}

// data ^= keystream(key, nonce), block by block, without holding the keystream whole. Block i is
// SHA-256(key || nonce || i): 48 bytes, so one padded 64-byte block and one compression of it from
// the initial state.
void apply_keystream(const Key32& key, std::uint64_t nonce, std::uint8_t* data, std::size_t n) {
  std::uint8_t padded[64] = {};
  std::memcpy(padded, key.data(), 32);
  put_u64_le(padded + 32, nonce);
  padded[48] = 0x80;
  padded[62] = 0x01;  // the message length, 384 bits, big-endian in the last eight bytes
  padded[63] = 0x80;
  SHA256_CTX initial;
  if (SHA256_Init(&initial) != 1) crypto_fatal("SHA-256");
  for (std::uint64_t i = 0; static_cast<std::size_t>(i) * 32 < n; ++i) {
    // Key, nonce and padding are the same for each block; just bytes 40 to 47 change.
    put_u64_le(padded + 40, i);
    // The compression adds its result into the state it is given, so each block starts from a
    // fresh copy. Otherwise block i would depend on the blocks before it.
    SHA256_CTX ctx = initial;
    SHA256_Transform(&ctx, padded);
    std::uint8_t block[32];
    // SHA256_Transform leaves the state as host integers; writing each word high byte first yields
    // the bytes SHA256_Final would give.
    for (std::size_t w = 0; w < 8; ++w) {
      const std::uint32_t word = ctx.h[w];
      block[4 * w] = static_cast<std::uint8_t>(word >> 24);
      block[4 * w + 1] = static_cast<std::uint8_t>(word >> 16);
      block[4 * w + 2] = static_cast<std::uint8_t>(word >> 8);
      block[4 * w + 3] = static_cast<std::uint8_t>(word);
    }
    const std::size_t offset = static_cast<std::size_t>(i) * 32;
    // The last block may be used in part: for n = 70 the offsets are 0, 32 and 64, and the last
    // one takes 6 bytes.
    const std::size_t take = n - offset < 32 ? n - offset : 32;
    for (std::size_t j = 0; j < take; ++j) data[offset + j] ^= block[j];
  }
}

core::Bytes concat(std::initializer_list<core::ByteSpan> parts) {
  core::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

core::ByteSpan text_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Nonce32 make_local_nonce() {
  Nonce32 nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) crypto_fatal("RAND_bytes");
  return nonce;
}

Key32 hmac_sha256(core::ByteSpan key, core::ByteSpan message) {
  // Gives empty spans a non-null pointer; the length passed with it is 0, so the byte itself is
  // not read.
  static const std::uint8_t kEmpty = 0;
  Key32 out{};
  unsigned int length = 0;
  const unsigned char* result =
      HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           message.empty() ? &kEmpty : message.data(), message.size(), out.data(), &length);
  if (result == nullptr || length != out.size()) crypto_fatal("HMAC-SHA256");
  return out;
}

Key32 handshake_mac(std::string_view token, std::string_view tag, const Nonce32& dialer_nonce,
                    const Nonce32& acceptor_nonce) {
  return hmac_sha256(text_span(token), concat({text_span(tag), dialer_nonce, acceptor_nonce}));
}

bool macs_equal(const Key32& a, const Key32& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Bytes session_keystream(const Key32& key, std::uint64_t nonce, std::size_t n) {
  // Rounds up to whole blocks: n = 33 gives 64 / 32 * 32 = 64. The zero fill matters, since XOR
  // into zeros leaves the bare keystream.
  core::Bytes out((n + 31) / 32 * 32, 0);
  apply_keystream(key, nonce, out.data(), out.size());
  return out;
}

core::Bytes SendCipher::encrypt(core::ByteSpan plaintext) {
  // Each call uses up a nonce, even for an empty plaintext. Two bodies under one key and nonce
  // would share a keystream, and XORing them would cancel it out.
  const std::uint64_t nonce = counter_++;
  core::Bytes out(kEncryptedHeaderSize + plaintext.size());
  put_u64_le(out.data(), nonce);
  if (!plaintext.empty())
    std::memcpy(out.data() + kEncryptedHeaderSize, plaintext.data(), plaintext.size());
  apply_keystream(key_, nonce, out.data() + kEncryptedHeaderSize, plaintext.size());
  // The tag covers the nonce and the ciphertext, so both must be in place first. A 5-byte
  // plaintext gives 45 bytes: nonce at 0, tag at 8, ciphertext at 40.
  const Key32 tag = body_tag(key_, out.data(), core::ByteSpan(out).subspan(kEncryptedHeaderSize));
  std::memcpy(out.data() + 8, tag.data(), tag.size());
  return out;
}

std::optional<core::Bytes> ReceiveCipher::decrypt(core::ByteSpan body) {
  if (body.size() < kEncryptedHeaderSize) return std::nullopt;
  const std::uint64_t nonce = get_u64_le(body.data());
  Key32 tag{};
  std::memcpy(tag.data(), body.data() + 8, tag.size());
  const core::ByteSpan ciphertext = body.subspan(kEncryptedHeaderSize);
  // The tag is checked before the nonce is compared or anything is decrypted, so a forged nonce
  // cannot affect the state.
  if (!macs_equal(tag, body_tag(key_, body.data(), ciphertext))) return std::nullopt;
  if (nonce != expected_) return std::nullopt;
  ++expected_;
  core::Bytes plaintext(ciphertext.begin(), ciphertext.end());
  apply_keystream(key_, nonce, plaintext.data(), plaintext.size());
  return plaintext;
}

SessionKeys derive_session_keys(std::string_view token, const Nonce32& dialer_nonce,
                                const Nonce32& acceptor_nonce) {
  const core::ByteSpan key = text_span(token);
  // Both nonces feed the base, so a new handshake with the same token gives new keys. Both ends
  // must pass the dialer's nonce first or their keys will differ.
  const Key32 base =
      hmac_sha256(key, concat({text_span(kSessionTag), dialer_nonce, acceptor_nonce}));
  return SessionKeys{
      hmac_sha256(key, concat({text_span(kSessionTag), text_span("up"), base})),
      hmac_sha256(key, concat({text_span(kSessionTag), text_span("down"), base})),
  };
}

SessionCipher SessionCipher::for_role(Role role, const SessionKeys& keys) {
  if (role == Role::Dialer) return SessionCipher{SendCipher(keys.up), ReceiveCipher(keys.down)};
  return SessionCipher{SendCipher(keys.down), ReceiveCipher(keys.up)};
}

core::Bytes session_encrypt(SendCipher* cipher, core::ByteSpan plaintext) {
  if (cipher == nullptr) return core::Bytes(plaintext.begin(), plaintext.end());
  return cipher->encrypt(plaintext);
}

}  // namespace orvane::network
