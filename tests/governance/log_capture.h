// Records what the staking logger writes while it lives.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "governance/log.h"

namespace orvane::governance::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

// Adds its own sink to the shared runtime logger and takes it out again when destroyed. The
// logger's previous level is restored too, so nested captures must end in reverse order. No other
// thread should log while one is created or destroyed, as the sink list is changed without a lock.
class RuntimeLogCapture {
 public:
  RuntimeLogCapture() : sink_(std::make_shared<Sink>()), logger_(runtime_log()) {
    logger_->sinks().push_back(sink_);
    previous_level_ = logger_->level();
    // Lets lines of every level reach the sink, even those the logger normally filters out.
    logger_->set_level(spdlog::level::trace);
  }
  ~RuntimeLogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(previous_level_);
  }
  RuntimeLogCapture(const RuntimeLogCapture&) = delete;
  RuntimeLogCapture& operator=(const RuntimeLogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_lock);
    return sink_->lines;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const LogLine& l : lines()) out.push_back(l.text);
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // base_sink holds its own mutex around sink_it_, but lines() does not take that one, so the
    // vector needs a second lock.
    mutable std::mutex lines_lock;
    std::vector<LogLine> lines;

    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_lock);
      // The payload is only a view that lasts for the call, so the text is copied.
      lines.push_back(LogLine{msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace orvane::governance::testing
