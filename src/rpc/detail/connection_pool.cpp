#include "rpc/detail/connection_pool.h"

#include <system_error>
#include <thread>

namespace orvane::rpc::detail {

ConnectionPool::ConnectionPool(std::size_t max_threads) : max_threads_(max_threads) {}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    // Jobs nobody has taken yet are dropped here, on the caller's thread.
    shared_->jobs.clear();
  }
  shared_->wake.notify_all();
}

std::size_t ConnectionPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

bool ConnectionPool::run(Job job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) return false;
  if (shared_->idle > shared_->jobs.size()) {
    shared_->jobs.push_back(std::move(job));
    lock.unlock();
    shared_->wake.notify_one();
    return true;
  }
  shared_->jobs.push_back(std::move(job));
  // At the maximum the job waits for the next thread to finish its own: the caller bounds the
  // jobs in flight by the same number, so a thread is about to come back.
  if (shared_->threads >= max_threads_) return true;
  ++shared_->threads;
  try {
    std::thread(worker, shared_).detach();
  } catch (const std::system_error&) {
    --shared_->threads;
    shared_->jobs.pop_back();
    return false;
  }
  return true;
}

void ConnectionPool::worker(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    while (shared->jobs.empty() && !shared->stopping) {
      ++shared->idle;
      shared->wake.wait(lock);
      --shared->idle;
    }
    if (shared->stopping) break;
    Job job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the connection's resources go before the thread waits again
    lock.lock();
  }
  --shared->threads;
}

}  // namespace orvane::rpc::detail
