// Ed25519 signing of a message that is never whole in memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/base/bytes.h"
#include "core/crypto/keys.h"

namespace orvane::core {

// Gives sign_message's signature, byte for byte, of a message handed over in pieces. Ed25519
// hashes the message twice, the second hash keyed by the outcome of the first, so the message is
// handed over twice: every piece to first(), then every piece again to second(), cut the same way
// or not. A signature whose two passes read different bytes would give away the secret to whoever
// holds both messages; the signer checks only that the two passes were of the same length, so the
// caller must make sure they were of the same bytes. One thread at a time.
class StreamedSigner {
 public:
  explicit StreamedSigner(const SecretKey& secret);
  ~StreamedSigner();  // wipes what was derived from the secret
  StreamedSigner(const StreamedSigner&) = delete;
  StreamedSigner& operator=(const StreamedSigner&) = delete;

  void first(ByteSpan piece);
  // The first call ends the first pass.
  void second(ByteSpan piece);
  // Nothing when the second pass was not as long as the first. Once only.
  std::optional<Signature> finish();

 private:
  void begin_second();

  struct Hashing;
  std::unique_ptr<Hashing> hashing_;           // the SHA-512 state, kept out of this header
  std::array<std::uint8_t, 32> scalar_{};      // the secret scalar, reduced
  std::array<std::uint8_t, 32> prefix_{};      // what the nonce hash starts with
  std::array<std::uint8_t, 32> nonce_{};       // r, reduced
  std::array<std::uint8_t, 32> commitment_{};  // R = rB
  PublicKey public_key_{};
  std::uint64_t first_bytes_ = 0;
  std::uint64_t second_bytes_ = 0;
  enum class Stage { First, Second, Done } stage_ = Stage::First;
};

}  // namespace orvane::core
