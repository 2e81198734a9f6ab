// The list behind both RPC queues: a mutex, a count bound and a byte bound. It refuses what
// would pass either bound instead of growing, and, like the views, stays refused to everybody
// once a holder failed while changing it. With a key function it also refuses an item whose key
// is already queued.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/shared_view.h"

namespace orvane::rpc::detail {

struct QueueLimits {
  std::size_t max_count = 0;
  std::uint64_t max_bytes = 0;
};

// No duplicate check.
struct NoKey {
  int operator()(const auto&) const { return 0; }
};

enum class Append : std::uint8_t { kDone, kFull, kDuplicate };

template <class T, class KeyOf = NoKey>
class PendingQueue {
  static constexpr bool kKeyed = !std::is_same_v<KeyOf, NoKey>;
  using Key = std::invoke_result_t<KeyOf, const T&>;

 public:
  explicit PendingQueue(QueueLimits limits) : limits_(limits) {}
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  // Appends the items, all or none, in order; kFull when they would take the queue past
  // `count_bound` items or past `byte_bound` (at most the queue's own byte bound) bytes.
  Append append(std::span<const T> items, std::size_t count_bound) {
    return append(items, count_bound, limits_.max_bytes);
  }
  Append append(std::span<const T> items, std::size_t count_bound, std::uint64_t byte_bound) {
    byte_bound = std::min(byte_bound, limits_.max_bytes);
    std::uint64_t incoming = 0;
    std::vector<Key> keys;
    for (const T& item : items) {
      incoming += item.encoded_size();
      if constexpr (kKeyed) keys.push_back(KeyOf{}(item));  // outside the lock: hashing costs
    }
    std::lock_guard lock(mutex_);
    check();
    if (items.size() > count_bound || list_.size() > count_bound - items.size())
      return Append::kFull;
    if (incoming > byte_bound || bytes_ > byte_bound - incoming) return Append::kFull;
    if constexpr (kKeyed) {
      std::set<Key> incoming_keys;
      for (const Key& key : keys) {
        if (queued_keys_.contains(key) || !incoming_keys.insert(key).second)
          return Append::kDuplicate;
      }
    }
    try {
      list_.insert(list_.end(), items.begin(), items.end());
      if constexpr (kKeyed) queued_keys_.insert(keys.begin(), keys.end());
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
    bytes_ += incoming;
    return Append::kDone;
  }

  // The whole list, oldest first; the queue is left empty.
  std::vector<T> take() {
    std::vector<T> out;
    std::set<Key> keys;
    std::lock_guard lock(mutex_);
    check();
    out.swap(list_);
    keys.swap(queued_keys_);
    bytes_ = 0;
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    check();
    return list_.size();
  }

  // Sum of the encoded sizes of what is queued.
  std::uint64_t byte_size() const {
    std::lock_guard lock(mutex_);
    check();
    return bytes_;
  }

  const QueueLimits& limits() const { return limits_; }

 private:
  void check() const {
    if (poisoned_.load()) throw PoisonedLock();
  }

  const QueueLimits limits_;
  mutable std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::vector<T> list_;
  std::set<Key> queued_keys_;  // empty without a key function
  std::uint64_t bytes_ = 0;
};

}  // namespace orvane::rpc::detail
