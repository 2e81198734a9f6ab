#include "governance/log.h"

#include "storage/log.h"

namespace orvane::governance {

std::shared_ptr<spdlog::logger> runtime_log() { return storage::target_log(kRuntimeLogTarget); }

std::shared_ptr<spdlog::logger> governance_ledger_log() {
  return storage::target_log(kGovernanceLedgerLogTarget);
}

}  // namespace orvane::governance
