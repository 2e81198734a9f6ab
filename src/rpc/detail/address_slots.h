// How many connections each client address holds at once. The connection cap is shared by
// everyone, so without a share per address one client with slow connections keeps all others out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

namespace orvane::rpc::detail {

class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
 public:
  // Given back when the last copy goes.
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<AddressSlots> owner, boost::asio::ip::address address)
        : owner_(std::move(owner)), address_(std::move(address)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (owner_) owner_->release(address_);
    }

   private:
    std::shared_ptr<AddressSlots> owner_;
    boost::asio::ip::address address_;
  };

  explicit AddressSlots(std::uint64_t per_address) : per_address_(per_address) {}

  // A slot for `address`, or nullptr when it already holds its share.
  std::unique_ptr<Slot> take(const boost::asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    auto& held = held_[address];
    if (held >= per_address_) {
      if (held == 0) held_.erase(address);
      return nullptr;
    }
    ++held;
    return std::make_unique<Slot>(shared_from_this(), address);
  }

  std::uint64_t held(const boost::asio::ip::address& address) const {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(address);
    return found == held_.end() ? 0 : found->second;
  }

 private:
  void release(const boost::asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(address);
    if (found == held_.end()) return;
    if (--found->second == 0) held_.erase(found);
  }

  const std::uint64_t per_address_;
  mutable std::mutex mutex_;
  // Only addresses holding a connection are kept, so the table is bounded by the cap.
  std::map<boost::asio::ip::address, std::uint64_t> held_;
};

}  // namespace orvane::rpc::detail
