// Helpers of the app-miner, activity and step-voucher tests: a state on a clock the test moves,
// the operator's switch for unsigned registrations, and the wallets' signatures and attestations
// built by hand from the message layouts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "fixtures/keys.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc::testing {

// A fresh state whose clock reads `*now`, which the test changes as it goes.
struct ClockedState {
  explicit ClockedState(std::uint64_t start) : now(std::make_shared<std::uint64_t>(start)) {
    state.clock = [now = now] { return *now; };
  }
  void advance(std::uint64_t seconds) const { *now += seconds; }

  std::shared_ptr<std::uint64_t> now;
  RpcState state;
};

inline core::ByteSpan text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The 96-byte hex of a registration signature: the key, then its signature of `message`.
inline std::string wallet_signature(const fixtures::TestKey& key, std::string_view message) {
  const core::Signature signature = core::sign_message(key.keypair.secret, text_bytes(message));
  return core::to_hex(key.public_key()) + core::to_hex(signature);
}

inline void append_le64(core::Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void append_text(core::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// The hex texts of a VRF attestation of `message` by `secret`.
struct AttestationHex {
  std::string public_key;
  std::string output;
  std::string signature;
};

inline AttestationHex attest(const core::SecretKey& secret, const core::Bytes& message) {
  const core::VrfOutput vrf = core::vrf_prove(secret, message);
  return {core::to_hex(vrf.public_key), core::to_hex(vrf.output.bytes), core::to_hex(vrf.proof)};
}

}  // namespace orvane::rpc::testing
