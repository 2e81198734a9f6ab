// The queues between connection tasks and the node's main loop: the channels that carry what
// peers send towards the main loop (each item charged to its connection's inbound account), and
// the bounded outbound queue of each connection. Every send is non-blocking, so neither side
// ever waits on the other.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "network/inbound_budget.h"

namespace orvane::network {

// A multi-producer channel without a bound. Copies share one channel; an item sent after close()
// is dropped.
template <class T>
class UnboundedChannel {
 public:
  UnboundedChannel() : state_(std::make_shared<State>()) {}

  void send(T item) const {
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->items.push_back(std::move(item));
      wake = state_->waker;
    }
    if (wake) wake();
  }
  // Called on the sender's thread after each item sent, outside the channel's lock: how the
  // receiver learns that something waits without polling.
  void set_waker(
      std::function<void()> waker) const {  // NOLINT(performance-unnecessary-value-param): moved
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
  }
  // Everything sent so far, oldest first.
  std::vector<T> drain() const {
    std::lock_guard lock(state_->mutex);
    std::vector<T> out(std::make_move_iterator(state_->items.begin()),
                       std::make_move_iterator(state_->items.end()));
    state_->items.clear();
    return out;
  }
  // The oldest item, without waiting; nothing when the channel is empty or closed.
  std::optional<T> try_receive() const {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->items.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    bool closed = false;
    std::function<void()> waker;
  };
  std::shared_ptr<State> state_;
};

// A multi-producer channel whose items may carry a charge on their sender's inbound account: the
// bound is kept by the senders, which take a charge before they send; taking an item out gives
// its charge back. Copies share one channel; an item sent after close() is dropped.
template <class T>
class InboundChannel {
 public:
  InboundChannel() : state_(std::make_shared<State>()) {}

  // Uncharged: for the few items each connection sends once (connected, disconnected).
  void send(T item) const { send(std::move(item), InboundCharge{}); }
  void send(T item, InboundCharge charge) const {
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->items.push_back(Entry{std::move(item), std::move(charge)});
      wake = state_->waker;
    }
    if (wake) wake();
  }
  // Called on the sender's thread after each item sent, outside the channel's lock: how the
  // receiver learns that something waits without polling.
  void set_waker(
      std::function<void()> waker) const {  // NOLINT(performance-unnecessary-value-param): moved
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
  }
  // Everything sent so far, oldest first.
  std::vector<T> drain() const {
    std::deque<Entry> taken;
    {
      std::lock_guard lock(state_->mutex);
      taken.swap(state_->items);
    }
    std::vector<T> out;
    out.reserve(taken.size());
    for (Entry& entry : taken) out.push_back(std::move(entry.item));
    return out;  // the charges go back as `taken` ends, outside the channel's lock
  }
  // The oldest item, without waiting; nothing when the channel is empty or closed.
  std::optional<T> try_receive() const {
    std::optional<Entry> entry;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      entry.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    return std::move(entry->item);
  }
  void close() const {
    std::deque<Entry> dropped;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->items);
  }

 private:
  struct Entry {
    T item;
    InboundCharge charge;
  };
  struct State {
    std::mutex mutex;
    std::deque<Entry> items;
    bool closed = false;
    std::function<void()> waker;
  };
  std::shared_ptr<State> state_;
};

inline constexpr std::size_t kOutboundQueueCapacity = 1024;
// Bytes one connection may have waiting to be written. A body is taken while the queue is below
// this, whatever its own size, so one large answer still goes out.
inline constexpr std::size_t kOutboundQueueBytes = std::size_t{16} << 20;

enum class QueueSend { Queued, Full, Closed };

// The outbound queue of one connection: encoded message bodies waiting for its task to encrypt
// and write them, bounded in count and bytes. The task is woken through `set_waker` whenever an
// item arrives or the queue closes.
class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity = kOutboundQueueCapacity,
                         std::size_t byte_capacity = kOutboundQueueBytes)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}

  QueueSend try_send(core::Bytes body) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return QueueSend::Closed;
      if (items_.size() >= capacity_ || bytes_ >= byte_capacity_) return QueueSend::Full;
      bytes_ += body.size();
      items_.push_back(std::move(body));
      wake = waker_;
    }
    if (wake) wake();
    return QueueSend::Queued;
  }

  // The oldest body; nothing when the queue is empty.
  std::optional<core::Bytes> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    core::Bytes out = std::move(items_.front());
    items_.pop_front();
    bytes_ -= out.size();
    return out;
  }

  // No more bodies will arrive. Those already queued can still be taken.
  void close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = std::move(waker_);
      waker_ = nullptr;
    }
    if (wake) wake();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = closed_ ? nullptr : std::move(waker);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<core::Bytes> items_;
  std::size_t capacity_;
  std::size_t byte_capacity_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  std::function<void()> waker_;
};

// The sending end of an outbound queue, held by the peer table. Copies share one end; when the
// last copy is gone the queue closes, which ends the connection task once it has written what
// was queued.
class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(std::shared_ptr<OutboundQueue> queue)
      : end_(std::make_shared<End>(std::move(queue))) {}

  QueueSend try_send(core::Bytes body) const {
    if (!end_) return QueueSend::Closed;
    return end_->queue->try_send(std::move(body));
  }
  const std::shared_ptr<OutboundQueue>& queue() const {
    static const std::shared_ptr<OutboundQueue> none;
    return end_ ? end_->queue : none;
  }

 private:
  struct End {
    explicit End(std::shared_ptr<OutboundQueue> q) : queue(std::move(q)) {}
    ~End() {
      if (queue) queue->close();
    }
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    std::shared_ptr<OutboundQueue> queue;
  };
  std::shared_ptr<End> end_;
};

}  // namespace orvane::network
