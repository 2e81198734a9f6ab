// A value behind its own mutex, shared by reference count between the peer table and the tasks
// that hold copies of its handles. Only the event drain holds two at once: the known addresses,
// then the shared advertised address inside it; any other code that takes both keeps that order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane::network {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs f on the value under the lock and returns what f returns.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

template <class T>
SharedGuarded<T> make_guarded(T value = T{}) {
  return std::make_shared<Guarded<T>>(std::move(value));
}

// The number of live connection tasks.
class ConnectionCount {
 public:
  void increment() {
    std::lock_guard lock(mutex_);
    if (count_ != UINT64_MAX) ++count_;
  }
  // One fewer, never below 0.
  void release() {
    std::lock_guard lock(mutex_);
    if (count_ > 0) --count_;
  }
  std::uint64_t value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::uint64_t count_ = 0;
};

}  // namespace orvane::network
