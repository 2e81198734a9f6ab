#include "network/log.h"

#include <string>

#include <spdlog/spdlog.h>

namespace orvane::network {
namespace {

std::shared_ptr<spdlog::logger> find_or_register(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto fallback = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(),
                                                 fallback->sinks().end());
  logger->set_level(fallback->level());
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by another thread in the meantime: use that one.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> p2p_log() { return find_or_register(kP2pLogTarget); }
std::shared_ptr<spdlog::logger> node_log() { return find_or_register(kNodeLogTarget); }
std::shared_ptr<spdlog::logger> sync_log() { return find_or_register(kSyncLogTarget); }

}  // namespace orvane::network
