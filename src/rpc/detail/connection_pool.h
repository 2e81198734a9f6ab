// The threads that serve RPC connections. Creating a thread per connection costs more than the
// request it serves, so threads outlive their connections and wait for the next one; there are
// never more of them than the connection cap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orvane::rpc::detail {

class ConnectionPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit ConnectionPool(std::size_t max_threads);
  // Idle threads end at once, busy ones after their job; none is joined, so a connection still
  // being served may outlive the pool.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Hands `job` to an idle thread, or to a new one while fewer than the maximum exist; with all
  // of them busy it waits for the first to finish (the caller keeps no more jobs in flight than
  // threads). False when the system refused a new thread; the job is then destroyed unrun.
  bool run(Job job);

  std::size_t threads() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void worker(std::shared_ptr<Shared> shared);

  std::size_t max_threads_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace orvane::rpc::detail
