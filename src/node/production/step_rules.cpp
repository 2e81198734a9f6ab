#include "node/production/step_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/rules/time_bounds.h"

namespace orvane::node {

std::uint64_t clamp_block_timestamp(std::uint64_t now, std::uint64_t last,
                                    std::uint64_t next_height) {
  if (next_height < 2 || last == 0) return now;
  // `last` comes from an accepted block, so last + 60 cannot overflow a sane clock; saturate anyway.
  constexpr std::uint64_t kStep = core::kMaxParentStepSeconds;
  const std::uint64_t ceiling = last > UINT64_MAX - kStep ? UINT64_MAX : last + kStep;
  const std::uint64_t floor = last == UINT64_MAX ? UINT64_MAX : last + 1;
  return std::max(std::min(now, ceiling), floor);
}

double coins(core::u128 base_units) { return static_cast<double>(base_units) / 1e18; }

double app_miner_reward_coins(const RewardSplit& split) {
  // The sum of two halves of one pool cannot overflow.
  return static_cast<double>(split.app_unlocked_each + split.app_locked_each) / 1e18;
}

std::string production_line(std::uint64_t height, const RewardSplit& split) {
  return fmt::format(
      "Block #{} produced | node {:.2f} | mobile {} miner(s) x {:.2f} ({:.2f} locked) | gov {:.2f} "
      "| team {:.2f} ORVANE",
      height, coins(split.node), split.app_miner_count, app_miner_reward_coins(split),
      coins(split.app_locked_each), coins(split.governance), coins(split.team));
}

}  // namespace orvane::node
