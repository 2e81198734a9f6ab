#include "core/rules/reward.h"

#include <algorithm>

namespace orvane::core {

namespace {

// What one block pays inside an era that mints `coins` whole coins: the last `coins mod E` blocks
// pay one coin more than the others so that the era pays exactly `coins`. A block whose share
// rounds down to no coin at all still pays one base unit.
struct EraPayout {
  std::uint64_t first_extra_position;  // positions from here to E - 1 get the extra coin
  u128 regular;                        // base units paid before that position
  u128 extra;                          // base units paid from that position on
};

EraPayout era_payout(std::uint64_t coins) {
  const std::uint64_t per_block = coins / kEraLength;
  const std::uint64_t remainder = coins % kEraLength;
  const u128 regular = per_block > 0 ? u128{per_block} * kBaseUnitsPerCoin : u128{1};
  return {kEraLength - remainder, regular, u128{per_block + 1} * kBaseUnitsPerCoin};
}

}  // namespace

std::uint64_t era_coins(std::uint64_t era) {
  // The shift count is era + 1; shifting a 64-bit value by 64 or more is undefined, and every
  // such era (indeed every era from 37 on) mints nothing.
  if (era >= 63) return 0;
  return kScheduleCoins >> (era + 1);
}

Amount block_reward(std::uint64_t height) {
  const std::uint64_t era = std::min(height / kEraLength, kEraClamp);
  const std::uint64_t position = height % kEraLength;
  const EraPayout payout = era_payout(era_coins(era));
  return Amount{position >= payout.first_extra_position ? payout.extra : payout.regular};
}

Amount cumulative_emission(std::uint64_t height) {
  // The block count h + 1 is taken in 128 bits so that the last height does not wrap to zero.
  const u128 blocks = u128{height} + 1;
  const u128 whole_eras = blocks / kEraLength;
  const std::uint64_t in_progress = static_cast<std::uint64_t>(blocks % kEraLength);

  u128 total = 0;
  const std::uint64_t counted_eras =
      static_cast<std::uint64_t>(std::min<u128>(whole_eras, u128{kEraClamp}));
  for (std::uint64_t era = 0; era < counted_eras; ++era) {
    total = saturating_add(total, u128{era_coins(era)} * kBaseUnitsPerCoin);
  }

  if (in_progress > 0) {
    // The era in progress is not clamped: past era 37 it mints no whole coin, so each of its
    // blocks counts one base unit. whole_eras fits in 64 bits (2^64 / E < 2^40).
    const EraPayout payout = era_payout(era_coins(static_cast<std::uint64_t>(whole_eras)));
    const std::uint64_t regular_blocks = std::min(in_progress, payout.first_extra_position);
    total = saturating_add(total, saturating_mul(regular_blocks, payout.regular));
    const std::uint64_t extra_blocks = in_progress - regular_blocks;
    total = saturating_add(total, saturating_mul(extra_blocks, payout.extra));
  }
  return Amount{std::min(total, kEmissionCap)};
}

}  // namespace orvane::core
