// Work done ahead of a caller that takes the items in order: each item is worked out exactly once,
// by whichever thread claimed its chunk, and the caller sees an item only once it is done, however
// the items are awaited (all of them, some, none); what is to follow the last item runs once, with
// every item done, before the work is let go of.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/detail/parallel.h"

namespace orvane::storage::testing {
namespace {

struct Case {
  std::size_t count;
  std::size_t min_per_thread;
  std::size_t awaited;  // the first this many items are awaited, in order
};

TEST(WorkAhead, EachItemIsWorkedOutOnceAndSeenDone) {
  const Case cases[] = {
      {0, 16, 0},    {1, 16, 1},         {31, 16, 31},    {32, 16, 32},   {33, 16, 33},
      {100, 1, 100}, {5'000, 16, 5'000}, {5'000, 16, 17}, {5'000, 16, 0}, {4'099, 3, 4'099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << ", at least " << c.min_per_thread
                                      << " per thread, " << c.awaited << " awaited");
    // Each item's value is its index plus one; a count of visits per item catches a chunk worked
    // twice or never.
    std::vector<std::uint64_t> values(c.count, 0);
    std::vector<std::atomic<int>> visits(c.count);
    std::size_t seen_undone = 0;
    std::atomic<std::uint64_t> sink{0};
    int thens = 0;
    std::size_t undone_at_then = 0;
    {
      detail::WorkAhead ahead(
          c.count, c.min_per_thread,
          [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
              // Slow enough that the caller overtakes the workers.
              std::uint64_t v = i;
              for (int k = 0; k < 200; ++k) v = v * 6364136223846793005u + 1;
              sink.fetch_add(v & 1, std::memory_order_relaxed);
              values[i] = i + 1;
              visits[i].fetch_add(1, std::memory_order_relaxed);
            }
          },
          [&] {
            ++thens;
            for (std::size_t i = 0; i < c.count; ++i) {
              if (values[i] != i + 1) ++undone_at_then;
            }
          });
      for (std::size_t i = 0; i < c.awaited; ++i) {
        ahead.await(i);
        if (values[i] != i + 1) ++seen_undone;
      }
    }
    EXPECT_EQ(seen_undone, 0u);
    EXPECT_EQ(thens, 1);
    EXPECT_EQ(undone_at_then, 0u);
    for (std::size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(visits[i].load(), 1) << "item " << i;
      ASSERT_EQ(values[i], i + 1) << "item " << i;
    }
  }
}

}  // namespace
}  // namespace orvane::storage::testing
