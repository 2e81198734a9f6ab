/*
 * Checks the activity point rules and the per-address ledger built on them. A holder count sets a
 * rate, and the rate sets both what an unlock costs in points and how many base units an address
 * may unlock in one day. The sequence tests go through run_sequence, which plays a list of steps
 * on a single ledger, so a step depends on the balance and day counters left by those before it.
 * The other ledger tests look closer at the stored entry: when it is created, which refusal
 * changes it, and how its counters saturate.
 */
#include "core/rules/activity_ledger.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/records/amount.h"
#include "core/codec_fixtures.h"

namespace orvane::core {
namespace {

using fixtures::filled_address;
using fixtures::hx;

constexpr u128 kCoin = kBaseUnitsPerCoin;

TEST(ActivityRate, FallsByTenthsPerHundredHolders) {
  struct Case {
    std::uint64_t holders;
    u128 rate;
  };
  // The rate is 100 x 0.9^n for n full hundreds of holders, rounded down to a whole number only at
  // the end. At 400 holders that is 65.61, hence 65; rounding after every step would go 81, 72,
  // 64. At 10,000 holders the formula is far below 1, yet the rate stays at 1, so the unlock cost
  // never divides by zero.
  const Case cases[] = {
      {0, 100},
      {99, 100},
      {100, 90},
      {199, 90},
      {200, 81},
      {300, 72},
      {400, 65},
      {500, 59},
      {1'000, 34},
      {2'000, 12},
      {2'100, 10},
      {2'200, 9},
      {3'000, 4},
      {3'799, 2},
      {3'800, 1},
      {10'000, 1},
      {std::numeric_limits<std::uint64_t>::max(), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activity_rate(c.holders), c.rate) << "holders " << c.holders;
  }
}

TEST(ActivityUnlockCost, Table) {
  struct Case {
    u128 amount;
    std::uint64_t holders;
    u128 cost;
  };
  // The cost is amount x 100 / (rate x kCoin), rounded up, so a fraction of a point is charged as
  // a whole one. In the last row the amount times 100 would not fit in 128 bits, and the + 1 is
  // the rounding up.
  const Case cases[] = {
      {0, 0, 0},
      {0, 5'000, 0},
      {1, 0, 1},  // one base unit always costs a point
      {1, 5'000, 1},
      {kCoin, 0, 1},
      {kCoin + 1, 0, 2},
      {50'000 * kCoin, 99, 50'000},
      {kCoin, 100, 2},          // rate 90: a point is worth 0.9 coin
      {100 * kCoin, 100, 112},  // 100 / 0.9 = 111.1...
      {kCoin, 2'100, 10},       // rate 10
      {kCoin, 3'800, 100},      // rate 1
      {kU128Max, 0, kU128Max / kCoin + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activity_unlock_cost(c.amount, c.holders), c.cost) << "holders " << c.holders;
  }
}

TEST(ActivityDailyUnlockCap, IsFiftyThousandPointsWorth) {
  // The cap in coins is 50,000 x rate / 100: 45,000 at rate 90, 5,000 at rate 10 and 500 at rate
  // 1.
  EXPECT_EQ(activity_daily_unlock_cap(0), 50'000 * kCoin);
  EXPECT_EQ(activity_daily_unlock_cap(100), 45'000 * kCoin);
  EXPECT_EQ(activity_daily_unlock_cap(2'100), 5'000 * kCoin);
  EXPECT_EQ(activity_daily_unlock_cap(3'800), 500 * kCoin);
}

// One step of a ledger sequence: a credit or an unlock, and what it must return.
struct Step {
  enum Kind { Credit, Unlock } kind;
  u128 amount;  // points for a credit, base units for an unlock
  std::uint64_t day;
  std::optional<u128> result;  // credited points, or points spent (nullopt: refused)
  u128 balance_after;
};

void run_sequence(ActivityLedger& ledger, const Address& who, std::uint64_t holders,
                  const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.kind == Step::Credit) {
      // credit returns a plain number, so a step written with nullopt would be compared as 0.
      EXPECT_EQ(ledger.credit(who, s.amount, s.day), s.result.value_or(0)) << "step " << i;
    } else {
      EXPECT_EQ(ledger.unlock(who, s.amount, holders, s.day), s.result) << "step " << i;
    }
    // The balance is compared after refused steps too, which shows that a refused unlock takes no
    // points.
    EXPECT_EQ(ledger.points_of(who), s.balance_after) << "step " << i;
  }
}

// Credits of one day add up towards 50,000 points, and only the part that still fits is granted
// and returned: 30,000 twice gives 30,000, then 20,000. The counter restarts whenever the day
// differs from the stored one, later or earlier. With days 5, 4, 5 the return to day 5 therefore
// grants a full 50,000 again and the balance ends at 110,000.
TEST(ActivityLedger, CreditSequencesUnderTheDailyCap) {
  const Address a = filled_address(1);
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  const Sequence sequences[] = {
      {"over the cap at once", {{Step::Credit, 60'000, 1, 50'000, 50'000}}},
      {"two credits on one day",
       {{Step::Credit, 30'000, 1, 30'000, 30'000}, {Step::Credit, 30'000, 1, 20'000, 50'000}}},
      {"the cap restarts the next day",
       {{Step::Credit, 50'000, 1, 50'000, 50'000},
        {Step::Credit, 1, 1, 0, 50'000},
        {Step::Credit, 60'000, 2, 50'000, 100'000}}},
      {"an earlier day also restarts the counter",
       {{Step::Credit, 50'000, 5, 50'000, 50'000},
        {Step::Credit, 10'000, 4, 10'000, 60'000},
        {Step::Credit, 50'000, 5, 50'000, 110'000}}},
      {"zero points", {{Step::Credit, 0, 3, 0, 0}}},
  };
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    // Each sequence needs its own ledger, because all of them credit the same address and would
    // inherit its balance and day counter.
    ActivityLedger ledger;
    run_sequence(ledger, a, 0, seq.steps);
  }
}

TEST(ActivityLedger, ZeroCreditCreatesAnEntryForTheDay) {
  ActivityLedger ledger;
  const Address a = filled_address(1);
  EXPECT_EQ(ledger.credit(a, 0, 42), 0u);
  ASSERT_EQ(ledger.entries().size(), 1u);
  // The fields not set here keep their defaults, so the comparison also shows that a zero credit
  // changes nothing but the day.
  ActivityEntry expected;
  expected.credit_day = 42;
  EXPECT_EQ(ledger.entries().at(a), expected);
}

TEST(ActivityLedger, UnlockSequences) {
  const Address a = filled_address(1);
  // With 99 holders the rate is 100 and a coin costs one point. The points come from two days
  // because one day grants at most 50,000; the extra point makes the second unlock fail on the cap
  // alone.
  const std::vector<Step> cap_then_next_day = {
      {Step::Credit, 50'000, 1, 50'000, 50'000},
      {Step::Credit, 1, 2, 1, 50'001},
      {Step::Unlock, 50'000 * kCoin, 2, 50'000, 1},
      {Step::Unlock, 1, 2, std::nullopt, 1},  // over the day's cap although a point is left
      {Step::Unlock, 1, 3, 1, 0},
      {Step::Unlock, 1, 3, std::nullopt, 0},  // no points left
  };
  ActivityLedger ledger;
  run_sequence(ledger, a, 99, cap_then_next_day);

  const std::vector<Step> refusals = {
      {Step::Unlock, 1, 1, std::nullopt, 0},  // no entry
      {Step::Credit, 10, 1, 10, 10},
      {Step::Unlock, 0, 1, std::nullopt, 10},  // amount 0
      {Step::Unlock, 11 * kCoin, 1, std::nullopt, 10},
      {Step::Unlock, 10 * kCoin, 1, 10, 0},  // exactly the balance
  };
  ActivityLedger other;
  run_sequence(other, a, 0, refusals);
}

TEST(ActivityLedger, UnlockOfExactlyTheRemainingCapIsAllowed) {
  ActivityLedger ledger;
  const Address a = filled_address(1);
  // Four full days give 200,000 points. The two unlocks spend 50,000 of them, so the last refusal
  // comes from the cap and not from the balance.
  for (std::uint64_t day = 0; day < 4; ++day) ledger.credit(a, 50'000, day);
  // Rate 1 (3,800 holders): the cap is 500 coins, a coin costs 100 points.
  EXPECT_EQ(ledger.unlock(a, 200 * kCoin, 3'800, 9), u128{20'000});
  EXPECT_EQ(ledger.unlock(a, 300 * kCoin, 3'800, 9), u128{30'000});
  EXPECT_EQ(ledger.unlocked_on_day(a, 9), 500 * kCoin);
  EXPECT_EQ(ledger.unlock(a, 1, 3'800, 9), std::nullopt);
}

TEST(ActivityLedger, CapRefusalOnANewDayStillMovesTheUnlockDay) {
  ActivityLedger ledger;
  const Address a = filled_address(1);
  for (std::uint64_t day = 0; day < 3; ++day) ledger.credit(a, 50'000, day);
  ASSERT_EQ(ledger.unlock(a, 10 * kCoin, 0, 5), u128{10});
  EXPECT_EQ(ledger.unlocked_on_day(a, 5), 10 * kCoin);
  // 50,001 coins pass the balance check (150,000 - 10 points) but not the cap of day 6.
  EXPECT_EQ(ledger.unlock(a, 50'001 * kCoin, 0, 6), std::nullopt);
  // An entry remembers one unlock day only. Once it has moved to day 6, the 10 coins of day 5 are
  // no longer reported.
  EXPECT_EQ(ledger.unlocked_on_day(a, 5), 0u);
  EXPECT_EQ(ledger.unlocked_on_day(a, 6), 0u);
  EXPECT_EQ(ledger.entries().at(a).unlock_day, 6u);
  EXPECT_EQ(ledger.points_of(a), 149'990u);
  // A refusal for the balance, on the other hand, leaves the day alone.
  EXPECT_EQ(ledger.unlock(a, 200'000 * kCoin, 0, 7), std::nullopt);
  // The balance is compared before the day moves and the cap after it. Here 200,000 points are
  // needed and 149,990 are there, so the call ends while the stored day is still 6.
  EXPECT_EQ(ledger.entries().at(a).unlock_day, 6u);
}

TEST(ActivityLedger, UnlockWithoutEntryCreatesNone) {
  ActivityLedger ledger;
  EXPECT_EQ(ledger.unlock(filled_address(3), kCoin, 0, 1), std::nullopt);
  EXPECT_TRUE(ledger.entries().empty());
  EXPECT_EQ(ledger.points_of(filled_address(3)), 0u);
  EXPECT_EQ(ledger.unlocked_on_day(filled_address(3), 1), 0u);
}

TEST(ActivityLedger, CountersSaturateInsteadOfWrapping) {
  ActivityEntry near_max;
  near_max.points = kU128Max - 5;
  near_max.credit_day = 1;
  ActivityLedger ledger({{filled_address(1), near_max}});
  // The full 100 is returned although only 5 more points fit below the maximum.
  EXPECT_EQ(ledger.credit(filled_address(1), 100, 1), 100u);
  EXPECT_EQ(ledger.points_of(filled_address(1)), kU128Max);

  ActivityEntry unlocked_max;
  unlocked_max.points = kU128Max;
  unlocked_max.unlock_day = 2;
  // If the sum wrapped, adding 1 would give 0 and the unlock would pass the cap; saturated, it
  // stays far above it.
  unlocked_max.unlocked_today = kU128Max;
  ActivityLedger full({{filled_address(2), unlocked_max}});
  EXPECT_EQ(full.unlock(filled_address(2), 1, 0, 2), std::nullopt);
  EXPECT_EQ(full.unlocked_on_day(filled_address(2), 2), kU128Max);
}

TEST(ActivityEntry, EncodesSixtyFourBytesInFieldOrder) {
  ActivityEntry e;
  e.points = 1;
  e.credit_day = 2;
  e.credited_today = 3;
  e.unlock_day = 4;
  e.unlocked_today = 5;
  // Numbers are little-endian with no padding: 16 + 8 + 16 + 8 + 16 = 64 bytes.
  const Bytes expected =
      hx("01000000000000000000000000000000 0200000000000000"
         "03000000000000000000000000000000 0400000000000000"
         "05000000000000000000000000000000");
  EXPECT_EQ(to_bytes(e), expected);
  auto back = from_bytes_plain<ActivityEntry>(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
  // One byte less cuts into the last 16-byte field, which must fail rather than give a partial
  // entry.
  auto short_read = from_bytes_plain<ActivityEntry>(ByteSpan(expected.data(), 63));
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().text, "io error: unexpected end of file");
}

}  // namespace
}  // namespace orvane::core
