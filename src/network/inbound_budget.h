// How much of what peers sent may wait for the main loop. Each connection has an account of the
// items and bytes it has waiting in the channels to the main loop, and all connections share one
// gate over the whole. A connection whose account or the gate is full stops reading its socket
// until the main loop has taken enough out, so a peer that sends faster than the node handles
// fills its own TCP window instead of the node's memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace orvane::network {

struct InboundLimits {
  // Per connection: what the main loop handles in one pass, and room for one large sync answer
  // (an item is taken while the account is below its bound, whatever its own size). Each item is
  // charged what holds it besides its bytes, so many small items are bounded by bytes as well.
  std::size_t items_per_connection = 1024;
  std::size_t bytes_per_connection = std::size_t{8} << 20;
  // Over all connections together.
  std::size_t items_in_all = 8192;
  std::size_t bytes_in_all = std::size_t{96} << 20;
};

class InboundGate;
class InboundAccount;

// What one waiting item holds of its connection's account and of the gate; given back when it is
// destroyed, that is when the main loop has taken the item out of its channel.
class InboundCharge {
 public:
  InboundCharge() = default;
  InboundCharge(std::shared_ptr<InboundAccount> account, std::size_t bytes)
      : account_(std::move(account)), bytes_(bytes) {}
  InboundCharge(InboundCharge&& other) noexcept
      : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}
  InboundCharge& operator=(InboundCharge&& other) noexcept {
    if (this != &other) {
      release();
      account_ = std::move(other.account_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  InboundCharge(const InboundCharge&) = delete;
  InboundCharge& operator=(const InboundCharge&) = delete;
  ~InboundCharge() { release(); }

  explicit operator bool() const { return account_ != nullptr; }

  // Charges `bytes` more to the item this charge holds, past the bounds if need be: the item was
  // taken already, and what it turns out to hold counts against the items that come after it.
  void add(std::size_t bytes);

 private:
  void release();

  std::shared_ptr<InboundAccount> account_;
  std::size_t bytes_ = 0;
};

// The shared whole. One mutex covers the gate and every account, so a charge and its release
// see both bounds at once.
class InboundGate : public std::enable_shared_from_this<InboundGate> {
 public:
  explicit InboundGate(InboundLimits limits = {}) : limits_(limits) {}

  // A new connection's account, empty.
  std::shared_ptr<InboundAccount> open_account();

  const InboundLimits& limits() const { return limits_; }
  std::size_t waiting_items() const;
  std::size_t waiting_bytes() const;

 private:
  friend class InboundAccount;
  friend class InboundCharge;

  bool has_room_locked(const InboundAccount& account) const;
  // Gives a charge back; returns the wakers of the accounts that can take items again.
  std::vector<std::function<void()>> release(InboundAccount& account, std::size_t bytes);

  const InboundLimits limits_;
  mutable std::mutex mutex_;
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  std::set<InboundAccount*> waiting_;  // accounts with a waker set, until it is called
};

// One connection's share. Used by its connection task alone; the main loop reaches it only
// through the charges of the items it takes.
class InboundAccount : public std::enable_shared_from_this<InboundAccount> {
 public:
  explicit InboundAccount(std::shared_ptr<InboundGate> gate) : gate_(std::move(gate)) {}
  ~InboundAccount();
  InboundAccount(const InboundAccount&) = delete;
  InboundAccount& operator=(const InboundAccount&) = delete;

  // A charge for an item of about `bytes`, or an empty one when this connection or the whole is
  // at its bound.
  InboundCharge try_charge(std::size_t bytes);
  // Arms `wake` to be called once, from whichever thread releases a charge, when a charge could
  // be taken again. False, and nothing armed, when one can be taken already.
  bool wait_for_room(std::function<void()> wake);
  // Disarms a waker that was not called.
  void stop_waiting();

  std::size_t waiting_items() const;
  std::size_t waiting_bytes() const;

 private:
  friend class InboundGate;
  friend class InboundCharge;

  std::shared_ptr<InboundGate> gate_;
  std::size_t items_ = 0;  // guarded by the gate's mutex
  std::size_t bytes_ = 0;
  std::function<void()> waker_;
};

}  // namespace orvane::network
