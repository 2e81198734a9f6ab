// What the consensus tests add to the shared fixtures: VRF proofs and signed headers on their own,
// an engine set up for a local validator, validator-kind transactions, unchecked blocks and a
// capture of the engine's log lines.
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
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/values.h"

namespace orvane::consensus::testing {

using fixtures::account;
using fixtures::fixed_clock;
using fixtures::kFixedNow;
using fixtures::sign_header;
using fixtures::test_key;
using fixtures::TestKey;
using fixtures::vrf_key_of;

// The VRF proof of `vrf_key` over the election input of `height`.
inline core::VrfProof vrf_proof_for(const core::Keypair& vrf_key, std::uint64_t height) {
  const core::Hash input = epoch_vrf_input(height);
  core::VrfOutput out = core::vrf_prove(vrf_key.secret, input.span());
  core::VrfProof proof;
  proof.public_key.assign(out.public_key.begin(), out.public_key.end());
  proof.proof = out.proof;
  proof.output = out.output.bytes;
  return proof;
}

// The header of an empty block of `height`, sealed by `proposer`.
inline core::BlockHeader signed_header(const TestKey& proposer, std::uint64_t height,
                                       std::uint64_t timestamp) {
  core::Block block;
  block.header.version = 1;
  block.header.height = height;
  block.header.parent_hash.bytes.fill(0xAB);
  block.header.timestamp = timestamp;
  fixtures::seal(block, proposer);
  return block.header;
}

// An engine set up as the daemon sets up a node run by `v`.
inline ConsensusEngine local_engine(const TestKey& v) {
  ConsensusEngine engine = ConsensusEngine::make(ConsensusConfig{});
  engine.set_local_validator(v.address, vrf_key_of(v.address));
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
