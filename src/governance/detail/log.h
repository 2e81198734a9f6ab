// The loggers of governance and staking, one per target, registered with spdlog under the target
// name so that the node's logging set-up finds and formats them like every other logger.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace orvane::governance {

// Stake-ledger folds, slashes, forfeit settlements and rebuilds.
inline constexpr std::string_view kRuntimeLogTarget = "rezevav::runtime";
// The governance ledger: proposals, votes, delegations and settlement.
inline constexpr std::string_view kGovernanceLedgerLogTarget = "rezevav::governance_ledger";

// Looked up on every call, so a logger that the node registers later under the same name is
// the one used from then on.
std::shared_ptr<spdlog::logger> runtime_log();
std::shared_ptr<spdlog::logger> governance_ledger_log();

}  // namespace orvane::governance
