// What the consensus tests add to the shared fixtures: VRF proofs and signed headers on their own,
// an engine set up for a local validator, validator-kind transactions, unchecked blocks and a
// capture of the engine's log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include "consensus/detail/log.h"
#include "consensus/election.h"
#include "consensus/engine.h"
#include "core/records/block.h"
#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/log_capture.h"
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

using fixtures::LogLine;

// A line of the engine's logger.
inline LogLine engine_line(spdlog::level::level_enum level, std::string text) {
  return LogLine{std::string(detail::kEngineLogTarget), level, std::move(text)};
}

// Records what the engine's logger writes while it lives, at every level.
class LogCapture : public fixtures::LogCapture {
 public:
  LogCapture() : fixtures::LogCapture({detail::engine_log()}) {}
};

}  // namespace orvane::consensus::testing

namespace orvane::consensus::testing {

// A validator-kind transaction from `sender`, unsigned: the registry tests decide admission
// through the dropped set or the sender check they pass.
inline core::Transaction validator_tx(core::TransactionType kind,
                                      std::optional<core::Address> sender,
                                      std::uint64_t nonce = 0) {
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
inline core::Block plain_block(std::uint64_t height,
                               std::vector<core::Transaction> transactions = {}) {
  core::Block block;
  block.header.version = 1;
  block.header.height = height;
  block.header.timestamp = 1'700'000'000 + height * 5;
  block.header.vrf_proof.output.fill(static_cast<std::uint8_t>(height | 1));
  block.transactions = std::move(transactions);
  return block;
}

}  // namespace orvane::consensus::testing
