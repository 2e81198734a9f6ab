// Spreading independent work over the machine's cores.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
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

// Runs the task on one of the threads the process keeps for spreading work (one fewer than its
// cores), after the tasks posted before it. A task must not wait for another posted task.
void post_to_workers(std::function<void()> task);

// Works out the items [0, count) ahead of a caller that takes them in order, so that what it
// does with each item overlaps the working out of the next ones: work(begin, end) runs over
// consecutive chunks, claimed in order by up to one thread per core, the caller's among them, and
// await(i) returns once item i is done, the caller working out the next unclaimed chunk itself
// meanwhile rather than idle. Each chunk is done by exactly one thread; `work` must not throw, and
// chunks must not write to shared memory other than their own elements. With too few items for
// a second thread (fewer than twice `min_per_thread`), everything is worked out on the calling
// thread on construction. `then`, where given, runs once every item is done, on the thread that
// finished the last chunk, and is done too before the destructor returns; it must not throw.
template <class Work>
class WorkAhead {
 public:
  WorkAhead(std::size_t count, std::size_t min_per_thread, Work work,
            std::function<void()> then = {})
      : work_(std::move(work)), then_(std::move(then)) {
    static const std::size_t cores = usable_cores();
    const std::size_t threads = std::min(cores, count / std::max<std::size_t>(1, min_per_thread));
    if (threads <= 1) {
      work_(std::size_t{0}, count);
      if (then_) then_();
      return;
    }
    // Chunks short enough that the caller, who needs them first, seldom waits long for one, and
    // long enough that claiming one costs nothing beside its work.
    constexpr std::size_t kMaxPerChunk = 32;
    const std::size_t chunk = std::clamp<std::size_t>(count / (threads * 4), 1, kMaxPerChunk);
    chunks_ = std::make_shared<Chunks>(count, chunk, &work_, then_ ? &then_ : nullptr);
    // A helper that starts after every chunk was claimed finds nothing to do and touches only
    // the chunks' record, which it keeps alive; the work itself is gone by then.
    for (std::size_t t = 1; t < threads; ++t) {
      post_to_workers([chunks = chunks_] {
        while (chunks->claim_and_work()) {}
      });
    }
  }
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;
  // Every chunk is done before what the work uses may go, whichever items were awaited.
  ~WorkAhead() {
    if (!chunks_) return;
    while (chunks_->claim_and_work()) {}
    for (std::size_t c = 0; c < chunks_->count; ++c) chunks_->await_chunk(c);
    while (chunks_->then != nullptr && chunks_->then_done.load(std::memory_order_acquire) == 0) {
      chunks_->then_done.wait(0, std::memory_order_acquire);
    }
  }

  // Returns once item `index` is done, with its results visible to the caller.
  void await(std::size_t index) {
    if (!chunks_ || index >= chunks_->items) return;
    const std::size_t chunk = index / chunks_->per_chunk;
    while (!chunks_->done(chunk)) {
      if (!chunks_->claim_and_work()) chunks_->await_chunk(chunk);
    }
  }

 private:
  struct Chunks {
    Chunks(std::size_t items_, std::size_t per_chunk_, Work* work_, std::function<void()>* then_)
        : items(items_),
          per_chunk(per_chunk_),
          count((items_ + per_chunk_ - 1) / per_chunk_),
          work(work_),
          then(then_),
          finished(std::make_unique<std::atomic<std::uint32_t>[]>(count)),
          unfinished(count) {}

    bool done(std::size_t chunk) const {
      return finished[chunk].load(std::memory_order_acquire) != 0;
    }
    void await_chunk(std::size_t chunk) const {
      while (!done(chunk)) finished[chunk].wait(0, std::memory_order_acquire);
    }
    // Claims the next chunk and works it out; false when every chunk was claimed already.
    bool claim_and_work() {
      const std::size_t claimed = next.fetch_add(1, std::memory_order_relaxed);
      if (claimed >= count) return false;
      const std::size_t begin = claimed * per_chunk;
      (*work)(begin, std::min(items, begin + per_chunk));
      finished[claimed].store(1, std::memory_order_release);
      finished[claimed].notify_all();
      // The last chunk done sees every other chunk's work through the count's release sequence.
      if (unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1 && then != nullptr) {
        (*then)();
        then_done.store(1, std::memory_order_release);
        then_done.notify_all();
      }
      return true;
    }

    const std::size_t items;
    const std::size_t per_chunk;
    const std::size_t count;
    Work* const work;
    std::function<void()>* const then;
    std::unique_ptr<std::atomic<std::uint32_t>[]> finished;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> unfinished;
    std::atomic<std::uint32_t> then_done{0};
  };

  Work work_;
  std::function<void()> then_;
  std::shared_ptr<Chunks> chunks_;
};

// A task run beside the caller on a kept thread, or by the caller itself if no thread has taken
// it up by the time the caller needs it done: finish() (or the destructor) returns once it is.
// The task must not throw.
class BesideTask {
 public:
  explicit BesideTask(std::function<void()> task)
      : state_(std::make_shared<State>(std::move(task))) {
    post_to_workers([state = state_] { state->run_if_unclaimed(); });
  }
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;
  ~BesideTask() { finish(); }

  void finish() {
    state_->run_if_unclaimed();
    while (state_->stage.load(std::memory_order_acquire) != kDone) {
      state_->stage.wait(kRunning, std::memory_order_acquire);
    }
  }

 private:
  static constexpr std::uint32_t kWaiting = 0;
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kDone = 2;
  struct State {
    explicit State(std::function<void()> t) : task(std::move(t)) {}
    void run_if_unclaimed() {
      std::uint32_t expected = kWaiting;
      if (!stage.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
      task();
      task = nullptr;
      stage.store(kDone, std::memory_order_release);
      stage.notify_all();
    }
    std::function<void()> task;
    std::atomic<std::uint32_t> stage{kWaiting};
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvane::storage::detail
