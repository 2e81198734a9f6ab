#include "governance/log.h"

#include <string>

#include <spdlog/spdlog.h>

namespace orvane::governance {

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
    // Registered by someone else in the meantime: use theirs.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> runtime_log() { return find_or_register(kRuntimeLogTarget); }

std::shared_ptr<spdlog::logger> governance_ledger_log() {
  return find_or_register(kGovernanceLedgerLogTarget);
}

}  // namespace orvane::governance
