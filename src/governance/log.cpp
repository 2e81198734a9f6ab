/*
 * Gives the governance code its two loggers, each looked up by its target on every call.
 */
#include "governance/detail/log.h"

#include "core/base/log.h"

namespace orvane::governance {

std::shared_ptr<spdlog::logger> runtime_log() { return core::target_log(kRuntimeLogTarget); }

std::shared_ptr<spdlog::logger> governance_ledger_log() {
  return core::target_log(kGovernanceLedgerLogTarget);
}

}  // namespace orvane::governance
