// What other proposers' blocks say of the local clock, and how often a refused block is told.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/values.h"
#include "node/runtime/clock_watch.h"
#include "node/runtime/refusal_log.h"

namespace orvane::node {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

struct Sample {
  std::uint8_t proposer;
  std::uint64_t height;
  std::int64_t offset;  // header time less receive time
  std::uint64_t age;    // seconds before kNow it was received
};

ClockWatch watch_of(const std::vector<Sample>& samples) {
  ClockWatch watch;
  for (const Sample& s : samples) {
    const std::uint64_t received = kNow - s.age;
    watch.note(fixtures::account(s.proposer), s.height, received + s.offset, received);
  }
  return watch;
}

TEST(ClockWatch, OffsetIsWhatMostRecentProposersAgreeOn) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::int64_t offset;
  };
  const std::vector<Case> cases{
      {"no samples", {}, 0},
      {"one proposer 45 s ahead", {{1, 5, 45, 0}}, 45},
      {"one proposer within the margin", {{1, 5, -10, 0}}, 0},
      {"two proposers 45 s ahead: the clock is behind", {{1, 5, 45, 0}, {2, 6, 46, 0}}, 45},
      {"two proposers 45 s behind: the clock is ahead", {{1, 5, -45, 0}, {2, 6, -44, 0}}, -44},
      {"one fast proposer beside an honest one", {{1, 5, 45, 0}, {2, 6, 1, 0}}, 0},
      {"one fast and one slow proposer", {{1, 5, 45, 0}, {2, 6, -45, 0}}, 0},
      {"two of three ahead", {{1, 5, 45, 0}, {2, 6, 40, 0}, {3, 7, 0, 0}}, 40},
      {"within the margin", {{1, 5, 10, 0}, {2, 6, 10, 0}}, 0},
      {"just past the margin", {{1, 5, 11, 0}, {2, 6, 11, 0}}, 11},
      {"an old sample no longer counts",
       {{1, 5, 45, kClockSampleLifetimeSeconds + 1}, {2, 6, -45, 0}},
       -45},
      {"a sample at the lifetime still counts",
       {{1, 5, 45, kClockSampleLifetimeSeconds}, {2, 6, -45, 0}},
       0},
      {"a proposer counts with its highest block",
       {{1, 9, 45, 0}, {1, 8, -500, 0}, {2, 6, 45, 0}},
       45},
      {"a higher block replaces the sample", {{1, 8, -500, 5}, {1, 9, 45, 0}, {2, 6, 45, 0}}, 45},
      {"a stale sample gives way to a lower block",
       {{1, 1'000'000, 45, kClockSampleLifetimeSeconds + 1}, {1, 8, -45, 0}, {2, 6, -45, 0}},
       -45},
  };
  for (const Case& c : cases) EXPECT_EQ(watch_of(c.samples).offset(kNow), c.offset) << c.name;
}

TEST(ClockWatch, RemembersABoundedNumberOfProposersDroppingTheOldest) {
  ClockWatch watch;
  // The two proposers 45 s ahead are the oldest samples; as many others on time push them out.
  watch.note(fixtures::account(1), 5, kNow - 2 + 45, kNow - 2);
  watch.note(fixtures::account(2), 5, kNow - 2 + 45, kNow - 2);
  EXPECT_EQ(watch.offset(kNow), 45);
  for (std::size_t i = 0; i < kClockSampleProposers - 1; ++i) {
    watch.note(fixtures::account(static_cast<std::uint8_t>(10 + i)), 5, kNow - 1, kNow - 1);
  }
  // One of the two is left, alone against the many on time.
  EXPECT_EQ(watch.offset(kNow), 0);
  watch.note(fixtures::account(1), 6, kNow + 45, kNow);
  watch.note(fixtures::account(2), 6, kNow + 45, kNow);
  EXPECT_EQ(watch.offset(kNow), 0);
}

TEST(ClockWatch, WarnsOncePerIntervalWhileTheClockIsOff) {
  ClockWatch watch = watch_of({{1, 5, -45, 0}, {2, 6, -45, 0}});
  const std::string ahead =
      "Local clock is about 45 s ahead of the clocks of 2 recent block proposer(s): blocks may be "
      "refused for their time; check this machine's clock";
  EXPECT_EQ(watch.warning(kNow), ahead);
  EXPECT_EQ(watch.warning(kNow + 1), std::nullopt);
  EXPECT_EQ(watch.warning(kNow + kClockWarnIntervalSeconds - 1), std::nullopt);
  watch.note(fixtures::account(1), 7, kNow + kClockWarnIntervalSeconds - 45,
             kNow + kClockWarnIntervalSeconds);
  watch.note(fixtures::account(2), 8, kNow + kClockWarnIntervalSeconds - 45,
             kNow + kClockWarnIntervalSeconds);
  EXPECT_EQ(watch.warning(kNow + kClockWarnIntervalSeconds), ahead);

  ClockWatch behind = watch_of({{1, 5, 30, 0}, {2, 6, 30, 0}, {3, 7, 31, 0}});
  EXPECT_EQ(behind.warning(kNow),
            "Local clock is about 30 s behind the clocks of 3 recent block proposer(s): blocks may "
            "be refused for their time; check this machine's clock");

  ClockWatch fine = watch_of({{1, 5, 2, 0}, {2, 6, -3, 0}});
  EXPECT_EQ(fine.warning(kNow), std::nullopt);
}

core::Hash hash_of(std::uint32_t n) {
  core::Hash hash;
  for (std::size_t i = 0; i < 4; ++i) hash.bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return hash;
}

TEST(RefusalLog, TellsEachBlockOnceAndAMinuteItsShare) {
  RefusalLog log;
  EXPECT_EQ(log.admit(hash_of(1), kNow), std::optional<std::uint64_t>{0});
  EXPECT_EQ(log.admit(hash_of(1), kNow), std::nullopt) << "a second copy of one block";
  EXPECT_EQ(log.admit(hash_of(1), kNow + 3600), std::nullopt) << "nor later";

  const std::uint64_t minute = (kNow / 60 + 10) * 60;
  for (std::uint32_t n = 0; n < kRefusalLinesPerMinute; ++n) {
    EXPECT_EQ(log.admit(hash_of(100 + n), minute), std::optional<std::uint64_t>{0}) << n;
  }
  EXPECT_EQ(log.admit(hash_of(200), minute + 59), std::nullopt);
  EXPECT_EQ(log.admit(hash_of(201), minute + 59), std::nullopt);
  // The next minute's first line counts the two held back.
  EXPECT_EQ(log.admit(hash_of(202), minute + 60), std::optional<std::uint64_t>{2});
  EXPECT_EQ(log.admit(hash_of(203), minute + 60), std::optional<std::uint64_t>{0});
}

TEST(RefusalLog, ForgetsTheOldestHashesPastItsMemory) {
  RefusalLog log;
  std::uint64_t now = kNow;
  for (std::uint32_t n = 0; n <= kRefusedBlocksRemembered; ++n) {
    ASSERT_TRUE(log.admit(hash_of(n), now).has_value()) << n;
    now += 60;  // a minute each, so no line is held back
  }
  EXPECT_EQ(log.admit(hash_of(1), now), std::nullopt) << "still remembered";
  EXPECT_EQ(log.admit(hash_of(0), now), std::optional<std::uint64_t>{0}) << "forgotten";
}

}  // namespace
}  // namespace orvane::node
