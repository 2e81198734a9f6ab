// A value behind a reader-writer lock that remembers a writer's failure. RpcState is made of
// these, shared by reference count between the runtime and every RPC connection thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace orvane::rpc {

// Thrown by every access to a lock whose exclusive holder failed: the value may be half
// changed, so nobody reads or writes it again. On an RPC thread the dispatcher's guard turns it
// into the internal-error answer; on the main thread it ends the node.
class PoisonedLock : public std::runtime_error {
 public:
  PoisonedLock() : std::runtime_error("a lock of the RPC state was poisoned by a failed writer") {}
};

template <class T>
class SharedView {
 public:
  SharedView() = default;
  explicit SharedView(T initial) : value_(std::move(initial)) {}
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;

  // Runs f(const T&) under the shared lock and returns what it returns.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    check();
    return std::forward<F>(f)(std::as_const(value_));
  }

  // Runs f(T&) under the exclusive lock; if f fails the lock is poisoned and the failure passes on.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    check();
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

  T get() const {
    return read([](const T& v) { return v; });
  }

  // The setter protocol: the old value is released once the lock is let go.
  void set(T value) {
    T old = write([&](T& v) { return std::exchange(v, std::move(value)); });
    (void)old;
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  void check() const {
    if (poisoned_.load()) throw PoisonedLock();
  }

  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T>
using Shared = std::shared_ptr<SharedView<T>>;

template <class T>
Shared<T> make_shared_view(T initial = T{}) {
  return std::make_shared<SharedView<T>>(std::move(initial));
}

}  // namespace orvane::rpc
