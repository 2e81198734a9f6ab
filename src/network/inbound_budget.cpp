/*
 * Charges each item waiting for the main loop to its connection's account and to the gate that all
 * accounts share, with one mutex over both. try_charge takes a place or returns an empty charge,
 * after which wait_for_room can arm a waker. When a charge is dropped, the gate lowers both counts
 * and hands back the wakers of waiting accounts that have room, to be run after unlocking.
 */
#include "network/inbound_budget.h"

namespace orvane::network {

void InboundCharge::release() {
  if (!account_) return;
  // The local pointer keeps the account, and through it the gate, alive until the wakers have run.
  std::shared_ptr<InboundAccount> account = std::move(account_);
  account_ = nullptr;
  // Called outside the lock: a waker posts to its connection's strand.
  for (auto& wake : account->gate_->release(*account, std::exchange(bytes_, 0))) wake();
}

void InboundCharge::add(std::size_t bytes) {
  if (!account_ || bytes == 0) return;
  InboundGate& gate = *account_->gate_;
  std::lock_guard lock(gate.mutex_);
  gate.bytes_ += bytes;
  account_->bytes_ += bytes;
  bytes_ += bytes;
}

std::shared_ptr<InboundAccount> InboundGate::open_account() {
  return std::make_shared<InboundAccount>(shared_from_this());
}

std::size_t InboundGate::waiting_items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::size_t InboundGate::waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool InboundGate::has_room_locked(const InboundAccount& account) const {
  // Bounds are compared before an item is added, so an account one byte below its bound still
  // takes an item of any size.
  return items_ < limits_.items_in_all && bytes_ < limits_.bytes_in_all &&
         account.items_ < limits_.items_per_connection &&
         account.bytes_ < limits_.bytes_per_connection;
}

std::vector<std::function<void()>> InboundGate::release(InboundAccount& account,
                                                        std::size_t bytes) {
  std::lock_guard lock(mutex_);
  account.items_ -= 1;
  account.bytes_ -= bytes;
  items_ -= 1;
  bytes_ -= bytes;
  std::vector<std::function<void()>> wakers;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // Waking reserves nothing: one freed place can wake several accounts, and each must try its
    // charge again.
    if (!has_room_locked(**it)) {
      ++it;
      continue;
    }
    wakers.push_back(std::move((*it)->waker_));
    (*it)->waker_ = nullptr;
    it = waiting_.erase(it);
  }
  return wakers;
}

// The waiting set holds raw pointers, so an account must leave it before its memory goes.
InboundAccount::~InboundAccount() { stop_waiting(); }

InboundCharge InboundAccount::try_charge(std::size_t bytes) {
  {
    std::lock_guard lock(gate_->mutex_);
    if (!gate_->has_room_locked(*this)) return {};
    items_ += 1;
    bytes_ += bytes;
    gate_->items_ += 1;
    gate_->bytes_ += bytes;
  }
  return InboundCharge(shared_from_this(), bytes);
}

bool InboundAccount::wait_for_room(std::function<void()> wake) {
  std::lock_guard lock(gate_->mutex_);
  // Checked and armed under one lock, so no release can pass unseen in between.
  if (gate_->has_room_locked(*this)) return false;
  waker_ = std::move(wake);
  gate_->waiting_.insert(this);
  return true;
}

void InboundAccount::stop_waiting() {
  std::lock_guard lock(gate_->mutex_);
  gate_->waiting_.erase(this);
  waker_ = nullptr;
}

std::size_t InboundAccount::waiting_items() const {
  std::lock_guard lock(gate_->mutex_);
  return items_;
}

std::size_t InboundAccount::waiting_bytes() const {
  std::lock_guard lock(gate_->mutex_);
  return bytes_;
}

}  // namespace orvane::network
