// Secrets in memory are overwritten with zeros when released, also during unwinding.
#pragma once

#include <span>
#include <string>

#include "core/crypto/keys.h"

namespace orvane::node::detail {

void wipe_bytes(std::span<std::uint8_t> bytes);
void wipe_string(std::string& text);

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
