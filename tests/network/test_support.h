// A capture of what the network's loggers write, for the network tests.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "network/log.h"

namespace orvane::network::testing {

struct LogLine {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// Records what the network's three loggers write while it lives, at every level.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    for (auto logger : {p2p_log(), node_log(), sync_log()}) {
      levels_.push_back(logger->level());
      logger->set_level(spdlog::level::trace);
      logger->sinks().push_back(sink_);
      loggers_.push_back(logger);
    }
  }
  ~LogCapture() {
    for (std::size_t i = 0; i < loggers_.size(); ++i) {
      auto& sinks = loggers_[i]->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
      loggers_[i]->set_level(levels_[i]);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_lock);
    return sink_->lines;
  }
  bool contains(std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.text == text) return true;
    }
    return false;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.text == text ? 1 : 0;
    return n;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_lock;
    std::vector<LogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_lock);
      lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                       std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<spdlog::level::level_enum> levels_;
};

}  // namespace orvane::network::testing
