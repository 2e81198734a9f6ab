// What every development tool sets up first: the node's loggers, which write to the default
// logger's sinks, go to standard error, so that standard output holds only the tool's result.
#pragma once

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace orvane::tools {

inline void log_to_stderr(spdlog::level::level_enum level) {
  auto logger = spdlog::stderr_color_mt("rezevav-tool");
  logger->set_level(level);
  spdlog::set_default_logger(std::move(logger));
  spdlog::set_level(level);
}

}  // namespace orvane::tools
