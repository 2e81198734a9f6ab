// Spreading independent work over the machine's cores.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace orvane::storage::detail {

// The cores this process may run on: those of its affinity mask where the system tells it (a
// node pinned to two of eight cores gains nothing from eight threads, which only take turns),
// else the machine's.
inline std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls work(begin, end) over consecutive slices that together cover [0, count), on up to one
// thread per core, and returns once every slice is done. Slices are at least `min_per_thread`
// long, so short lists run on the calling thread alone. `work` must not throw, and slices must
// not write to shared memory other than their own elements.
template <class Work>
void parallel_slices(std::size_t count, std::size_t min_per_thread, Work&& work) {
  // Asked once: the count is read from the system on every call, which costs a block of a few
  // transactions more than applying it.
  static const std::size_t cores = usable_cores();
  const std::size_t threads = std::min(cores, count / std::max<std::size_t>(1, min_per_thread));
  if (threads <= 1) {
    work(std::size_t{0}, count);
    return;
  }
  const std::size_t slice = (count + threads - 1) / threads;
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(count, t * slice);
    const std::size_t end = std::min(count, begin + slice);
    workers.emplace_back([&work, begin, end] { work(begin, end); });
  }
  work(std::size_t{0}, std::min(count, slice));
}  // the workers join as they go out of scope

}  // namespace orvane::storage::detail
