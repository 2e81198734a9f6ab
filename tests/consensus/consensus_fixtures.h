// Validator identities, signed headers, a fixed clock and a capture of the engine's log lines
// for the consensus tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "consensus/detail/log.h"
#include "consensus/election.h"
#include "consensus/engine.h"
#include "core/records/block.h"
#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "fixtures/values.h"

namespace orvane::consensus::testing {

inline constexpr std::uint64_t kNow = 1'750'000'000;

inline core::Clock fixed_clock(std::uint64_t now = kNow) {
  return [now] { return now; };
}

using fixtures::account;

// A proposer as the chain knows one: the header-signing key, the address derived from it, and
// the VRF key derived from that address's payload.
struct Validator {
  core::Keypair signing;
  core::Address address;
  core::Keypair vrf;
};

inline Validator validator(std::uint8_t seed) {
  Validator v;
  const std::uint8_t seed_bytes[2] = {0x5E, seed};
  v.signing = core::keypair_from_seed(seed_bytes);
  v.address = core::address_from_public_key(v.signing.public_key);
  v.vrf = core::keypair_from_seed(v.address.payload());
  return v;
}

// The validator's VRF proof for `height`.
inline core::VrfProof vrf_proof_for(const core::Keypair& vrf_key, std::uint64_t height) {
  const core::Hash input = epoch_vrf_input(height);
  core::VrfOutput out = core::vrf_prove(vrf_key.secret, input.span());
  core::VrfProof proof;
  proof.public_key.assign(out.public_key.begin(), out.public_key.end());
  proof.proof = out.proof;
  proof.output = out.output.bytes;
  return proof;
}

// Signs the header as it stands with the validator's signing key.
inline void sign_header(core::BlockHeader& header, const Validator& v) {
  header.proposer_pubkey = v.signing.public_key;
  const core::Signature sig = core::sign_message(v.signing.secret, header.signing_bytes());
  header.signature.assign(sig.begin(), sig.end());
}

// A header of `height` proposed, VRF-proven and signed by `v`.
inline core::BlockHeader signed_header(const Validator& v, std::uint64_t height,
                                       std::uint64_t timestamp) {
  core::BlockHeader header;
  header.version = 1;
  header.height = height;
  header.parent_hash.bytes.fill(0xAB);
  header.timestamp = timestamp;
  header.proposer = v.address;
  header.vrf_proof = vrf_proof_for(v.vrf, height);
  sign_header(header, v);
  return header;
}

// An engine set up as the daemon sets up a node run by `v`.
inline ConsensusEngine local_engine(const Validator& v) {
  ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
  engine.set_local_validator(v.address, v.vrf);
  return engine;
}

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Records what the engine's logger writes while it lives, at every level.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), logger_(detail::engine_log()) {
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_lock);
    return sink_->lines;
  }
  // The texts of the warnings, in order.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
      if (line.level == spdlog::level::warn) out.push_back(line.text);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->lines_lock);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_lock;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_lock);
      lines.push_back(LogLine{msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_ = spdlog::level::info;
};

inline std::string hex(core::ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace orvane::consensus::testing

namespace orvane::consensus::testing {

// A validator-kind transaction from `sender`, unsigned: the registry tests decide admission
// through the dropped set or the sender check they pass.
inline core::Transaction validator_tx(core::TransactionType kind,
                                      std::optional<core::Address> sender, std::uint64_t nonce = 0) {
  core::Transaction tx = core::Transaction::make(fixed_clock()).with_type(std::move(kind));
  tx.sender = std::move(sender);
  tx.nonce = nonce;
  return tx;
}

inline core::Transaction register_tx(const core::Address& sender, std::uint64_t nonce = 0) {
  return validator_tx(core::TransactionType::RegisterValidator{7}, sender, nonce);
}

inline core::Transaction lease_tx(const core::Address& sender, std::uint64_t nonce = 0) {
  return validator_tx(core::TransactionType::RegisterValidatorLease{9}, sender, nonce);
}

inline core::Transaction deregister_tx(const core::Address& sender, std::uint64_t nonce = 0) {
  return validator_tx(core::TransactionType::DeregisterValidator{}, sender, nonce);
}

// An unchecked block at `height` carrying `transactions`, with a VRF output and timestamp of
// its own.
inline core::Block plain_block(std::uint64_t height, std::vector<core::Transaction> transactions = {}) {
  core::Block block;
  block.header.version = 1;
  block.header.height = height;
  block.header.timestamp = 1'700'000'000 + height * 5;
  block.header.vrf_proof.output.fill(static_cast<std::uint8_t>(height | 1));
  block.transactions = std::move(transactions);
  return block;
}

}  // namespace orvane::consensus::testing
