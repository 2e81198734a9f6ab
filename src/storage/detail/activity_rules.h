// The day index that activity bookkeeping counts in, and how many actions of each activity kind
// one address may have counted per day index. Activity reports, the actions that ordinary
// transactions record and the activity contract's events all count against this one table.
#pragma once

#include <cstdint>

#include "core/records/transaction_payloads.h"

namespace orvane::storage {

// One day of 5-second blocks.
inline constexpr std::uint64_t kBlocksPerDay = 17'280;

constexpr std::uint64_t day_index(std::uint64_t height) { return height / kBlocksPerDay; }

constexpr std::uint64_t activity_daily_cap(core::ActivityKind kind) {
  switch (kind) {
    case core::ActivityKind::Step: return 20'000;
    case core::ActivityKind::CheckIn: return 1;
    case core::ActivityKind::DailyTask: return 1;
    case core::ActivityKind::Invite: return 1'000;
    case core::ActivityKind::TransferOut: return 20;
    case core::ActivityKind::Post: return 20;
    case core::ActivityKind::Like: return 40;
    case core::ActivityKind::Comment: return 30;
    case core::ActivityKind::Vote: return 1;
    case core::ActivityKind::Stake: return 2;
  }
  return 0;
}

}  // namespace orvane::storage
