/*
 * Concurrent callers share one atomic time of the last trim, and whoever moves it forward does the
 * trimming, while a caller with `last` set trims regardless.
 */
#include "rpc/detail/heap_trim.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include <malloc.h>

namespace orvane::rpc::detail {
namespace {

constexpr std::chrono::milliseconds kTrimInterval{1'000};

// One for the whole process: every caller trims the same arenas.
std::atomic<std::int64_t> last_trim_ms{0};

}  // namespace

void trim_heap_after_large_work(bool last) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t previous = last_trim_ms.load(std::memory_order_relaxed);
  if (!last && now - previous < kTrimInterval.count()) return;
  // Of two threads that both read 5000 and arrive at 6200, one stores 6200 and trims; the other's
  // exchange fails and it returns, unless `last` is set.
  if (!last_trim_ms.compare_exchange_strong(previous, now, std::memory_order_relaxed) && !last)
    return;
  ::malloc_trim(0);
}

}  // namespace orvane::rpc::detail
