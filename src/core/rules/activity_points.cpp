#include "core/rules/activity_points.h"

#include <algorithm>

namespace orvane::core {

namespace {

// min(per_action * count, cap) in exact arithmetic: the product of two u64 always fits in 128 bits.
u128 capped(std::uint64_t per_action, std::uint64_t count, std::uint64_t cap) {
  return std::min(u128{per_action} * count, u128{cap});
}

}  // namespace

u128 activity_points(ActivityKind kind, std::uint64_t count) {
  switch (kind) {
    case ActivityKind::Step: return capped(1, count, 20'000);
    case ActivityKind::CheckIn: return 500;
    case ActivityKind::DailyTask: return 2'000;
    case ActivityKind::Invite: return capped(1'500, count, 1'500'000);
    case ActivityKind::TransferOut: return capped(200, count, 4'000);
    case ActivityKind::Post: return capped(500, count, 10'000);
    case ActivityKind::Like: return capped(200, count, 8'000);
    case ActivityKind::Comment: return capped(300, count, 9'000);
    case ActivityKind::Vote: return 3'000;
    case ActivityKind::Stake: return capped(1'000, count, 2'000);
  }
  // A kind outside the ten cannot be decoded; one built by a cast earns nothing.
  return 0;
}

}  // namespace orvane::core
