// The token handshake's MACs and the per-direction session cipher of an authenticated
// connection. An encrypted frame body is nonce (u64 LE) || tag (32) || ciphertext, where the
// ciphertext is the plaintext XOR a SHA-256 keystream and the tag is SHA-256(key || nonce ||
// ciphertext).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/bytes.h"

namespace orvane::network {

using Key32 = std::array<std::uint8_t, 32>;
using Nonce32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kDialerToAcceptorTag = "orvane-p2p-auth-d2a-v1";
inline constexpr std::string_view kAcceptorToDialerTag = "orvane-p2p-auth-a2d-v1";
inline constexpr std::string_view kSessionTag = "orvane-p2p-session-v1";
inline constexpr std::size_t kEncryptedHeaderSize = 40;

enum class Role { Dialer, Acceptor };

// 32 bytes from the operating system's random source.
Nonce32 make_local_nonce();

// HMAC-SHA256 (RFC 2104: 64-byte blocks, a longer key replaced by its SHA-256).
Key32 hmac_sha256(core::ByteSpan key, core::ByteSpan message);

// The MAC each side proves the token with: HMAC(token, tag || dialer nonce || acceptor nonce).
Key32 handshake_mac(std::string_view token, std::string_view tag, const Nonce32& dialer_nonce,
                    const Nonce32& acceptor_nonce);

// Equal over all 32 bytes, in time that does not depend on where they differ.
bool macs_equal(const Key32& a, const Key32& b);

// At least n bytes (a whole number of 32-byte blocks): block i is SHA-256(key || nonce || i),
// both as u64 little-endian.
core::Bytes session_keystream(const Key32& key, std::uint64_t nonce, std::size_t n);

// Encrypts outgoing bodies; each frame takes the next counter value as its nonce, from 0.
class SendCipher {
 public:
  explicit SendCipher(const Key32& key) : key_(key) {}
  core::Bytes encrypt(core::ByteSpan plaintext);
  std::uint64_t counter() const { return counter_; }

 private:
  Key32 key_;
  std::uint64_t counter_ = 0;
};

// Decrypts incoming bodies. The nonce of every body must be the next value of the peer's
// counter, so a recorded frame cannot be replayed, dropped or reordered within a session.
class ReceiveCipher {
 public:
  explicit ReceiveCipher(const Key32& key) : key_(key) {}
  // The plaintext, or nothing when the body is short, its tag is wrong or its nonce is not the
  // expected one. A failed body does not advance the expected nonce.
  std::optional<core::Bytes> decrypt(core::ByteSpan body);
  std::uint64_t expected_nonce() const { return expected_; }

 private:
  Key32 key_;
  std::uint64_t expected_ = 0;
};

struct SessionKeys {
  Key32 up;    // dialer to acceptor
  Key32 down;  // acceptor to dialer
};

// base = HMAC(token, session tag || Nd || Na); up and down = HMAC(token, session tag || "up" or
// "down" || base).
SessionKeys derive_session_keys(std::string_view token, const Nonce32& dialer_nonce,
                                const Nonce32& acceptor_nonce);

// The two halves of one side's session: the dialer sends with up, the acceptor with down.
struct SessionCipher {
  SendCipher send;
  ReceiveCipher receive;

  static SessionCipher for_role(Role role, const SessionKeys& keys);
};

// Without a cipher the body is the plaintext itself.
core::Bytes session_encrypt(SendCipher* cipher, core::ByteSpan plaintext);

}  // namespace orvane::network
