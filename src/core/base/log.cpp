/*
 * Finds a logger by name in spdlog's registry, or builds one over the default logger's sinks and
 * registers it.
 */
#include "core/base/log.h"

#include <string>

#include <spdlog/spdlog.h>

namespace orvane::core {

std::shared_ptr<spdlog::logger> target_log(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto fallback = spdlog::default_logger();
  // Sinks and level are copied once, so setting the default logger's own level later leaves this
  // one unchanged.
  auto logger =
      std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
  logger->set_level(fallback->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by another thread in the meantime: use that one.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace orvane::core
