// The limiter of repeated log lines, on a clock the test moves.
#include "network/log_limiter.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::network {
namespace {

using namespace std::chrono_literals;

TEST(LogLimiterTest, AFewLinesPassThenOneCountPerInterval) {
  struct Step {
    // Offset from the start of the case, not from the step before.
    std::chrono::seconds at;
    std::string kind;
    bool write;
    // Lines held back in the ended interval, reported by the line that opens the next one. A
    // refused line is counted but itself reports 0.
    std::uint64_t suppressed;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the first three pass, the rest are counted",
       {{0s, "a", true, 0},
        {1s, "a", true, 0},
        {2s, "a", true, 0},
        {3s, "a", false, 0},
        {4s, "a", false, 0},
        // The interval is over: the count comes with the next line, which passes.
        {10s, "a", true, 2},
        {11s, "a", true, 0}}},
      {"kinds are limited apart",
       {{0s, "a", true, 0},
        {0s, "a", true, 0},
        {0s, "a", true, 0},
        {0s, "a", false, 0},
        {0s, "b", true, 0},
        {1s, "b", true, 0}}},
      {"an interval without suppressed lines reports nothing",
       {{0s, "a", true, 0}, {20s, "a", true, 0}, {40s, "a", true, 0}}},
      {"the interval is measured from its first line",
       {{5s, "a", true, 0},
        {6s, "a", true, 0},
        {7s, "a", true, 0},
        {14s, "a", false, 0},
        {15s, "a", true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    const auto start = now;
    // The clock lambda holds `now` by reference, so assigning to `now` moves the limiter's time.
    // Each case builds its own limiter, so no counts carry over. In the last case the interval
    // opens at 5s: 14s is 9s in and refused, while 15s is exactly 10s in and already opens a new
    // interval, reporting 1.
    LogLimiter limiter([&] { return now; }, 3, 10s);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      now = start + step.at;
      const LogLimiter::Verdict verdict = limiter.admit(step.kind);
      EXPECT_EQ(verdict.write, step.write) << "step " << i;
      EXPECT_EQ(verdict.suppressed, step.suppressed) << "step " << i;
    }
  }
}

TEST(LogLimiterTest, FlushReportsEndedIntervalsOnce) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  LogLimiter limiter([&] { return now; }, 1, 10s);
  // With a limit of 1, the first call passes and the other 99 are counted.
  for (int i = 0; i < 100; ++i) (void)limiter.admit("refused block");
  (void)limiter.admit("quiet");
  EXPECT_TRUE(limiter.flush().empty());  // the interval has not ended
  now += 10s;
  const auto flushed = limiter.flush();
  // "quiet" used its one line and had nothing suppressed, so it gets no entry.
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0], (std::pair<std::string, std::uint64_t>{"refused block", 99}));
  // The first flush took the count, so a second at the same instant has nothing to report.
  EXPECT_TRUE(limiter.flush().empty());
  // A new interval began with the flush: its first line passes.
  EXPECT_TRUE(limiter.admit("refused block").write);
  EXPECT_EQ(suppressed_summary("refused block", 99),
            "(refused block: 99 similar line(s) suppressed)");
}

TEST(LogLimiterTest, KindsBeyondTheBoundShareOneLimit) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  LogLimiter limiter([&] { return now; }, 1, 10s);
  // The clock stands still here, so each kind spends its single line and no interval ends to free
  // a place.
  for (std::size_t i = 0; i < kMaxLimitedLogKinds; ++i)
    EXPECT_TRUE(limiter.admit("kind " + std::to_string(i)).write);
  // The first kind past the bound takes the one line of the shared limit, so the next is refused
  // although its name is new.
  EXPECT_TRUE(limiter.admit("one more").write);
  EXPECT_FALSE(limiter.admit("and another").write);
}

}  // namespace
}  // namespace orvane::network
