// A value behind its own mutex, shared by reference count between the peer table and the tasks
// that hold copies of its handles. Only the event drain holds two at once: the known addresses,
// then the shared advertised address inside it; any other code that takes both keeps that order.
#pragma once

#include <cstddef>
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

// Slots up to a bound; each gives itself back when its last holder lets go.
class SlotPool : public std::enable_shared_from_this<SlotPool> {
 public:
  explicit SlotPool(std::size_t bound) : bound_(bound) {}
  // Nothing at the bound.
  std::shared_ptr<void> take() {
    {
      std::lock_guard lock(mutex_);
      if (held_ >= bound_) return nullptr;
      ++held_;
    }
    std::weak_ptr<SlotPool> owner = weak_from_this();
    // The pointer only marks a held slot; nothing is freed through it.
    return std::shared_ptr<void>(static_cast<void*>(this), [owner](void*) {
      if (auto pool = owner.lock()) pool->give_back();
    });
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  void give_back() {
    std::lock_guard lock(mutex_);
    if (held_ > 0) --held_;
  }
  const std::size_t bound_;
  std::mutex mutex_;
  std::size_t held_ = 0;
};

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
