// The small rules of a production step: the block timestamp, the app-miner reward in coins and
// the line that reports a produced block.
#pragma once

#include <cstdint>
#include <string>

#include "node/production/reward_split.h"

namespace orvane::node {

// Once the chain has a last block (height 2 on, `last` not 0): `now` held to at most last + 60,
// then raised to at least last + 1. Otherwise `now` unchanged.
std::uint64_t clamp_block_timestamp(std::uint64_t now, std::uint64_t last,
                                    std::uint64_t next_height);

// Base units as a double divided by 1e18, as the statistics and the log line show coins.
double coins(core::u128 base_units);

// What one app miner earned from the block, in coins: unlocked plus locked part.
double app_miner_reward_coins(const RewardSplit& split);

// "Block #{} produced | node {:.2} | mobile {} miner(s) x {:.2} ({:.2} locked) | gov {:.2} |
// team {:.2} ORVANE".
std::string production_line(std::uint64_t height, const RewardSplit& split);

}  // namespace orvane::node
