// Secrets in memory are overwritten with zeros when released, also during unwinding.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/crypto/keys.h"

namespace orvane::node::detail {

void wipe_bytes(std::span<std::uint8_t> bytes);
void wipe_string(std::string& text);

// The secret for the next holder, with this copy wiped (coroutine frames and moved-from values
// are freed without being cleared).
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hand_over(
    std::optional<std::array<std::uint8_t, N>>& secret) {
  std::optional<std::array<std::uint8_t, N>> passed = secret;
  if (secret) wipe_bytes(*secret);
  secret.reset();
  return passed;
}

// A key pair whose secret is wiped when it goes out of scope.
class WipedKeypair {
 public:
  // Takes the pair over and wipes the secret of the one it was given.
  explicit WipedKeypair(core::Keypair&& pair) : pair_(pair) { wipe_bytes(pair.secret); }
  ~WipedKeypair() { wipe_bytes(pair_.secret); }
  WipedKeypair(const WipedKeypair&) = delete;
  WipedKeypair& operator=(const WipedKeypair&) = delete;

  const core::Keypair& get() const { return pair_; }

 private:
  core::Keypair pair_;
};

}  // namespace orvane::node::detail
