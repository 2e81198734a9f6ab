#include "consensus/detail/log.h"

#include <string>

#include <spdlog/spdlog.h>

namespace orvane::consensus::detail {

std::shared_ptr<spdlog::logger> engine_log() {
  std::string name(kEngineLogTarget);
  if (auto existing = spdlog::get(name)) return existing;
  auto fallback = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(),
                                                 fallback->sinks().end());
  logger->set_level(fallback->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime: use theirs.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace orvane::consensus::detail
