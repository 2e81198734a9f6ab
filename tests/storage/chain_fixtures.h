// Records and a log capture shared by the chain state tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/records/address.h"
#include "core/records/block.h"
#include "core/crypto/hash.h"
#include "core/records/transaction.h"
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

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Records what the store's two loggers write while it lives.
class LogCapture {
 public:
  LogCapture() : LogCapture({state_log(), legacy_log()}) {}
  // Records what the given loggers write instead (those of another module).
  explicit LogCapture(std::vector<std::shared_ptr<spdlog::logger>> loggers)
      : sink_(std::make_shared<Sink>()), loggers_(std::move(loggers)) {
    for (auto& logger : loggers_) logger->sinks().push_back(sink_);
  }
  ~LogCapture() {
    for (auto& logger : loggers_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_lock);
    return sink_->lines;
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
      lines.push_back(LogLine{std::string(msg.logger_name.begin(), msg.logger_name.end()),
                              msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

inline LogLine warning(std::string_view target, std::string text) {
  return LogLine{std::string(target), spdlog::level::warn, std::move(text)};
}

inline LogLine info(std::string_view target, std::string text) {
  return LogLine{std::string(target), spdlog::level::info, std::move(text)};
}

}  // namespace orvane::storage::testing
