// Records and a log capture shared by the chain state tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/address.h"
#include "core/records/block.h"
#include "core/crypto/hash.h"
#include "core/records/transaction.h"
#include "fixtures/log_capture.h"
#include "fixtures/values.h"
#include "storage/log.h"

namespace orvane::storage::testing {

using fixtures::account;
using fixtures::contract_at;
using fixtures::filled_hash;

// A transfer with one output, fixed in every field (no clock involved).
inline core::Transaction sample_transfer(std::uint8_t seed) {
  core::Transaction tx = core::Transaction::make([] { return std::uint64_t{1'700'000'123}; });
  core::TxOutput output;
  output.recipient = account(seed);
  output.amount = core::Amount{1000u + seed};
  tx.outputs.push_back(output);
  tx.nonce = seed;
  return tx;
}

// Block 0 moved to the given height, with `transactions` transfers.
inline core::Block sample_block(std::uint64_t height, std::size_t transactions = 1) {
  core::Block block = core::Block::genesis();
  block.header.height = height;
  block.header.timestamp = 1'700'000'000 + height * 5;
  for (std::size_t i = 0; i < transactions; ++i) {
    block.transactions.push_back(sample_transfer(static_cast<std::uint8_t>(height * 7 + i)));
  }
  return block;
}

using fixtures::info;
using fixtures::LogLine;
using fixtures::warning;

// Records what the store's two loggers write while it lives, at the levels they are set to.
class LogCapture : public fixtures::LogCapture {
 public:
  LogCapture() : LogCapture({state_log(), legacy_log()}) {}
  // Records what the given loggers write instead (those of another module).
  explicit LogCapture(std::vector<std::shared_ptr<spdlog::logger>> loggers)
      : fixtures::LogCapture(std::move(loggers), std::nullopt) {}
};

}  // namespace orvane::storage::testing
