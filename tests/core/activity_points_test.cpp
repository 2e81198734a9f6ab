/*
 * Pins how many points an activity kind and a count are worth. Some kinds pay a flat amount
 * whatever the count, while the others multiply the count by a rate until the count reaches a
 * limit.
 */
#include "core/rules/activity_points.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ActivityPoints, RatesAndCapsPerKind) {
  struct Case {
    ActivityKind kind;
    std::uint64_t count;
    u128 points;
  };
  // Rows on both sides of a limit settle the rate and the limit together: 19 TransferOut give
  // 3,800, so 200 apiece, and 21 count as 20 and give 4,000. CheckIn and Vote are flat, so even a
  // count of 0 pays.
  const Case cases[] = {
      {ActivityKind::Step, 0, 0},
      {ActivityKind::Step, 19'999, 19'999},
      {ActivityKind::Step, 20'001, 20'000},
      {ActivityKind::Step, kMax, 20'000},
      {ActivityKind::CheckIn, 0, 500},
      {ActivityKind::CheckIn, kMax, 500},
      {ActivityKind::DailyTask, 7, 2'000},
      {ActivityKind::Invite, 1, 1'500},
      {ActivityKind::Invite, 999, 1'498'500},
      {ActivityKind::Invite, 1'001, 1'500'000},
      {ActivityKind::Invite, kMax, 1'500'000},  // 1,500 x (2^64 - 1) does not fit in 64 bits
      {ActivityKind::TransferOut, 19, 3'800},
      {ActivityKind::TransferOut, 21, 4'000},
      {ActivityKind::Post, 20, 10'000},
      {ActivityKind::Post, kMax / 2, 10'000},
      {ActivityKind::Like, 39, 7'800},
      {ActivityKind::Like, 41, 8'000},
      {ActivityKind::Comment, 29, 8'700},
      {ActivityKind::Comment, 31, 9'000},
      {ActivityKind::Vote, 0, 3'000},
      {ActivityKind::Stake, 0, 0},
      {ActivityKind::Stake, 1, 1'000},
      {ActivityKind::Stake, 2, 2'000},
      {ActivityKind::Stake, 3, 2'000},
      {ActivityKind::Stake, kMax, 2'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activity_points(c.kind, c.count), c.points)
        << "kind " << static_cast<int>(c.kind) << " count " << c.count;
  }
}

}  // namespace
}  // namespace orvane::core
