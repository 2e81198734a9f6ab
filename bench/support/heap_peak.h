// Replaces the global operator new and delete so that a benchmark can read the peak of live heap
// bytes over a phase. Include it from exactly one file of a benchmark executable: the operators it
// defines are the program's own.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvane::bench {

inline std::atomic<std::int64_t> heap_live{0};
inline std::atomic<std::int64_t> heap_peak{0};

// Starts a phase: the peak is reset to what is live now, which is returned.
inline std::int64_t heap_phase_start() {
  const std::int64_t live = heap_live.load();
  heap_peak.store(live);
  return live;
}

// The highest live bytes reached since the phase began, above `start`.
inline std::int64_t heap_phase_peak(std::int64_t start) { return heap_peak.load() - start; }

}  // namespace orvane::bench

// The replacement pair allocates with malloc and frees with free, which the compiler cannot see
// as a matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto bytes = static_cast<std::int64_t>(::malloc_usable_size(p));
  const auto now = orvane::bench::heap_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t seen = orvane::bench::heap_peak.load(std::memory_order_relaxed);
  while (now > seen &&
         !orvane::bench::heap_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {}
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  orvane::bench::heap_live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)),
                                     std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
