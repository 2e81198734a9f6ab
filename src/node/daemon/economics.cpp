/*
 * Turns the tracker's height into the lines of the rewards printout: a framed box followed by
 * plain estimate lines. The block reward for that height is split by integer percentages in base
 * units, and only the results become floating-point coins for formatting. Nothing is printed or
 * stored here; the caller gets the finished lines in display order.
 */
#include "node/daemon/detail/economics.h"

#include <fmt/format.h>

#include "core/rules/reward.h"
#include "node/daemon/detail/box_text.h"

namespace orvane::node::detail {

namespace {

// A changed percentage must be balanced by another, or the build stops: 30 + 15 + 20 + 5 + 30 =
// 100.
static_assert(kSharesWithAppMiners.node + kSharesWithAppMiners.dividend +
                  kSharesWithAppMiners.governance + kSharesWithAppMiners.team +
                  kSharesWithAppMiners.app_pool ==
              100);
static_assert(kSharesWithoutAppMiners.node + kSharesWithoutAppMiners.dividend +
                  kSharesWithoutAppMiners.governance + kSharesWithoutAppMiners.team +
                  kSharesWithoutAppMiners.app_pool ==
              100);
// "every 4 years": an era of 5-second blocks spans four years of 365.25 days.
static_assert(core::kEraLength * kBlockSeconds == std::uint64_t{4} * 36525 * 864);

constexpr std::size_t kValueColumns = 22;
// Label 27 columns, value 22 and the closing " ║" 2 make 51, so a label of another width breaks
// the frame.
constexpr std::size_t kFrameColumns = 51;

// For display only: a double cannot hold every large u128 exactly, so shares are computed before
// this conversion.
double coins(core::u128 base_units) {
  return static_cast<double>(base_units) / static_cast<double>(core::kBaseUnitsPerCoin);
}

// 210000000000 -> "210,000,000,000".
std::string with_thousands(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: 1234567 gets them at i = 1 and i =
    // 4. The i > 0 test keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

std::string share_text(std::uint32_t with_app, std::uint32_t without_app) {
  return fmt::format("{}% ({}% if no APP)", with_app, without_app);
}

}  // namespace

// Multiplying first keeps the precision: 30% of 99 is 2970 / 100 = 29, while 99 / 100 would
// already be 0. The product must fit in u128.
core::u128 share_of(core::u128 reward, std::uint32_t percent) { return reward * percent / 100; }

std::vector<std::string> rewards_lines(const governance::RewardsTracker& tracker) {
  const core::u128 reward = core::block_reward(tracker.height).value;
  const RewardShares& with = kSharesWithAppMiners;
  const RewardShares& without = kSharesWithoutAppMiners;
  // 3600 / 5 = 720 blocks; integer division would round down for an interval that does not divide
  // an hour.
  const std::uint64_t blocks_per_hour = 3600 / kBlockSeconds;
  const double node_alone = coins(share_of(reward, without.node));
  const double node_with_apps = coins(share_of(reward, with.node));

  auto row = [](std::string_view label, const std::string& value) {
    return box_row(label, value, kValueColumns);
  };
  std::vector<std::string> lines{
      box_top(kFrameColumns),
      box_title("     OrvaneChain Mining Economics", kFrameColumns),
      box_separator(kFrameColumns),
      row("║ Supply Cap:              ", with_thousands(core::kScheduleCoins) + " ORVANE"),
      row("║ Current Epoch:           ", std::to_string(tracker.halving_epoch())),
      row("║ Halving Cycle:           ", "every 4 years"),
      row("║ Block Time:              ", fmt::format("{} seconds", kBlockSeconds)),
      row("║ Reward per Block:        ", fmt::format("{:.2f}", coins(reward))),
      row("║ Total Mined:             ", fmt::format("{:.0f}", coins(tracker.total_mined()))),
      row("║ Node Miner Share:        ", share_text(with.node, without.node)),
      row("║ APP Miner Share:         ", fmt::format("{}% (half locked)", with.app_pool)),
      row("║ Dividend Vault Share:    ", share_text(with.dividend, without.dividend)),
      row("║ Governance Share:        ", share_text(with.governance, without.governance)),
      row("║ Team Share:              ", share_text(with.team, without.team)),
      box_bottom(kFrameColumns),
      "",
      fmt::format(
          "Your effective block reward: ~{:.2f} ORVANE (node miner, {}% with no APP miners)",
          node_alone, without.node),
      fmt::format("                             ~{:.2f} ORVANE (node miner, {}% with APP miners)",
                  node_with_apps, with.node),
      fmt::format("Hourly earnings (est):       ~{:.2f} ORVANE (if this node made all {} blocks "
                  "of an hour, no APP miners)",
                  node_alone * static_cast<double>(blocks_per_hour), blocks_per_hour),
      "",
      fmt::format("If no APP miners active, node gets {}%", without.node),
      fmt::format("APP miners earn {}% (half locked, complete tasks to unlock)", with.app_pool),
  };
  return lines;
}

}  // namespace orvane::node::detail
