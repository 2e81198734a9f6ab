/*
 * Accounts for the memory held by half-read frames. A FrameRoom changes its holding through take()
 * and give_back() on the shared FrameBudget, which keeps a count per source and a total under one
 * mutex.
 */
#include "network/frame_budget.h"

namespace orvane::network {

FrameRoom::~FrameRoom() { release(); }

bool FrameRoom::hold(std::size_t bytes) {
  if (bytes > held_) {
    // Only the difference is charged: going from 64 KiB to 128 KiB takes another 64.
    if (!budget_->take(source_, bytes - held_)) return false;
  } else if (bytes < held_) {
    budget_->give_back(source_, held_ - bytes);
  }
  held_ = bytes;
  return true;
}

void FrameRoom::release() {
  if (held_ > 0) budget_->give_back(source_, held_);
  held_ = 0;
}

std::unique_ptr<FrameRoom> FrameBudget::open(std::string source) {
  // Sharing ownership keeps the budget alive for the room's destructor; the budget must itself be
  // held by a shared_ptr.
  return std::make_unique<FrameRoom>(shared_from_this(), std::move(source));
}

bool FrameBudget::take(const std::string& source, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(source);
  const std::size_t of_source = found == held_.end() ? 0 : found->second;
  // Both bounds are tested before either count changes, so a refusal leaves nothing to undo.
  if (of_source + bytes > limits_.per_source || total_ + bytes > limits_.in_all) return false;
  held_[source] = of_source + bytes;
  total_ += bytes;
  return true;
}

void FrameBudget::give_back(const std::string& source, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(source);
  if (found == held_.end()) return;
  found->second -= bytes;
  total_ -= bytes;
  if (found->second == 0) held_.erase(found);
}

std::size_t FrameBudget::held_by(const std::string& source) const {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(source);
  return found == held_.end() ? 0 : found->second;
}

std::size_t FrameBudget::held_in_all() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace orvane::network
