#include "storage/detail/parallel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvane::storage::detail {

namespace {

// Threads started once and kept: starting a thread for every block's work costs a block of a few
// thousand transactions a tenth of its commit, its stack mapped and its TLS set up again each time.
class WorkPool {
 public:
  explicit WorkPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread([this] { run(); }).detach();
    }
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard guard(lock_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace

// The pool is never destroyed: its threads wait for work until the process ends, and no task is
// left for them then, as every task's poster finishes it itself when no thread took it.
void post_to_workers(std::function<void()> task) {
  static WorkPool* const pool = new WorkPool(usable_cores() > 1 ? usable_cores() - 1 : 1);
  pool->post(std::move(task));
}

}  // namespace orvane::storage::detail
