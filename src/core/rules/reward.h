// The halving reward schedule: how much the block at a height may mint, and how much the chain has
// minted up to a height. Pure functions of the height.
#pragma once

#include <cstdint>

#include "core/records/amount.h"

namespace orvane::core {

// Blocks per era; the reward halves from one era to the next (four years of 5-second blocks).
inline constexpr std::uint64_t kEraLength = 25'246'080;
// Whole coins of the schedule; era e mints kScheduleCoins >> (e + 1) of them.
inline constexpr std::uint64_t kScheduleCoins = 210'000'000'000;
// block_reward treats every era from this one on as this one.
inline constexpr std::uint64_t kEraClamp = 32;
// cumulative_emission never reports more than this many base units.
inline constexpr u128 kEmissionCap = u128{kScheduleCoins} * kBaseUnitsPerCoin;

// Whole coins that era `era` mints, without the clamp: 105,000,000,000 for era 0, 0 from era 38 on.
std::uint64_t era_coins(std::uint64_t era);

// The most that the coinbase of the block at `height` may mint. Consensus-critical.
Amount block_reward(std::uint64_t height);

// The coins issued by heights 0 to `height` as the supply figures count them, capped at
// kEmissionCap. Whole eras count their nominal coins only (not the 1-base-unit payments of late
// eras), and no more than kEraClamp whole eras are counted, so this is not the running sum of
// block_reward.
Amount cumulative_emission(std::uint64_t height);

}  // namespace orvane::core
