// A "work is waiting" signal between threads: producers on any thread raise it, and the one task
// that owns the work waits on it with a deadline. A raise while nobody waits is kept, so the next
// wait returns at once; raises that come close together wake the waiter once.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvane::network {

class WakeSignal {
 public:
  // Any thread, any time.
  void raise();
  // Returns at the deadline or once raised, whichever comes first. One waiter at a time.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  bool raised_ = false;
  // Made on the first wait, on the waiter's executor; every use of it is under the mutex.
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace orvane::network
