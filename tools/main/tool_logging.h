// What every development tool sets up first: the node's own log line format and filter, on
// standard error, so that standard output holds only the tool's result.
#pragma once

#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "node/daemon/logging.h"

namespace orvane::tools {

// The filter is `spec` (a level word, or "level,target=level,...") unless SPDLOG_LEVEL is set,
// as for the node.
inline void log_to_stderr(const std::string& spec) {
  // Without a log file there is nothing to open, so nothing can fail.
  const auto logging = node::init_logging(spec, std::nullopt, node::kDefaultLogRotateSize,
                                          node::kDefaultLogRotateKeep);
  static_cast<void>(logging);
}

inline void log_to_stderr(spdlog::level::level_enum level) {
  const char* word = level == spdlog::level::trace   ? "trace"
                     : level == spdlog::level::debug ? "debug"
                     : level == spdlog::level::info  ? "info"
                     : level == spdlog::level::warn  ? "warn"
                                                     : "error";
  log_to_stderr(std::string(word));
}

}  // namespace orvane::tools
