// The reward economics that the `rewards` printout shows: the coinbase split and the block
// interval the node produces with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records/amount.h"
#include "governance/rewards_tracker.h"

namespace orvane::node::detail {

// Percentages of the block reward. They must stay the ones block production pays and the
// chain state's coinbase rule accepts, or the printout misinforms.
struct RewardShares {
  std::uint32_t node;
  std::uint32_t dividend;
  std::uint32_t governance;
  std::uint32_t team;
  std::uint32_t app_pool;  // half spendable, half locked
};
inline constexpr RewardShares kSharesWithAppMiners{30, 15, 20, 5, 30};
inline constexpr RewardShares kSharesWithoutAppMiners{40, 20, 29, 11, 0};

// The main loop tries one block per pass and sleeps 5 seconds between passes; the halving era
// is four years of such blocks.
inline constexpr std::uint64_t kBlockSeconds = 5;

// (reward x percent) / 100 in u128, rounded down: what the coinbase pays.
core::u128 share_of(core::u128 reward, std::uint32_t percent);

// The economics box and the estimate lines for the tracker's height.
std::vector<std::string> rewards_lines(const governance::RewardsTracker& tracker);

}  // namespace orvane::node::detail
