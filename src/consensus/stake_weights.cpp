// Election weights from staked amounts.
#include <algorithm>
#include <limits>
#include <utility>

#include "consensus/engine.h"

namespace orvane::consensus {

namespace {

constexpr std::uint64_t kStakeMaturity = 100;
constexpr std::uint64_t kMinimumStake = 1000;
constexpr std::uint64_t kUnitHeight = 1'000'000;
constexpr std::uint64_t kEarlyUnit = 10'000;
constexpr std::uint64_t kLateUnit = 100'000;
constexpr std::uint64_t kMaxUnits = 100;

}  // namespace

void ConsensusEngine::set_stake_weights(std::map<core::Address, StakeWeightEntry> weights) {
  stake_weights = std::move(weights);
}

std::uint64_t ConsensusEngine::stake_weight_of(const core::Address& address,
                                               std::uint64_t height) const {
  const auto found = stake_weights.find(address);
  if (found == stake_weights.end()) return 1;
  const StakeWeightEntry& entry = found->second;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t matures =
      entry.since_height > kMax - kStakeMaturity ? kMax : entry.since_height + kStakeMaturity;
  if (matures > height) return 1;
  if (entry.staked_orvane < kMinimumStake) return 1;
  // The override is never present as 0; a 0 would only come from a caller's mistake, and is
  // read as the default rather than dividing by it.
  std::uint64_t unit = height < kUnitHeight ? kEarlyUnit : kLateUnit;
  if (stake_unit_override && *stake_unit_override != 0) unit = *stake_unit_override;
  return std::min(entry.staked_orvane / unit, kMaxUnits) + 1;
}

}  // namespace orvane::consensus
