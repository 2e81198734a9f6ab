/*
 * Counts the bytes held by requests against fixed limits and hands them back when a request ends.
 * A ByteLease remembers what one request has taken and from which share, and calls take and
 * give_back on the budget, whose single mutex guards all the counters. The lease has no lock of
 * its own.
 */
#include "rpc/request_budget.h"

#include <algorithm>
#include <utility>

namespace orvane::rpc {

bool RequestByteBudget::take(bool authenticated, std::string_view source, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (authenticated) {
    // Comparing with the room left avoids a sum that could wrap. The subtraction stays in range as
    // long as callers give back only what they took.
    if (bytes > limits_.authenticated - authenticated_) return false;
    authenticated_ += bytes;
    return true;
  }
  if (bytes > limits_.open - open_) return false;
  if (!source.empty()) {
    const auto found = by_source_.find(source);
    const std::uint64_t held = found == by_source_.end() ? 0 : found->second;
    // With a limit of 16 MiB and 10 MiB held, 6 MiB more fits and 7 MiB does not. No counter has
    // changed yet, so a refusal leaves nothing to undo.
    if (bytes > limits_.per_source - std::min(held, limits_.per_source)) return false;
    // Leaves before the map is touched, so no zero entry is created.
    if (bytes == 0) return true;
    if (found == by_source_.end()) {
      by_source_.emplace(std::string(source), bytes);
    } else {
      found->second += bytes;
    }
  }
  open_ += bytes;
  return true;
}

void RequestByteBudget::give_back(bool authenticated, std::string_view source,
                                  std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (authenticated) {
    authenticated_ -= bytes;
    return;
  }
  open_ -= bytes;
  if (source.empty()) return;
  const auto found = by_source_.find(source);
  if (found == by_source_.end()) return;
  found->second -= std::min(found->second, bytes);
  if (found->second == 0) by_source_.erase(found);
}

std::uint64_t RequestByteBudget::held() const {
  std::lock_guard lock(mutex_);
  return open_ + authenticated_;
}

std::uint64_t RequestByteBudget::held_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::uint64_t RequestByteBudget::held_authenticated() const {
  std::lock_guard lock(mutex_);
  return authenticated_;
}

std::uint64_t RequestByteBudget::held_by(std::string_view source) const {
  std::lock_guard lock(mutex_);
  const auto found = by_source_.find(source);
  return found == by_source_.end() ? 0 : found->second;
}

ByteLease::ByteLease(ByteLease&& other) noexcept
    : budget_(other.budget_),
      source_(std::move(other.source_)),
      authenticated_(other.authenticated_),
      bytes_(std::exchange(other.bytes_, 0)) {}

ByteLease& ByteLease::operator=(ByteLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    source_ = std::move(other.source_);
    authenticated_ = other.authenticated_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool ByteLease::cover(std::uint64_t total) {
  if (total <= bytes_) return true;
  if (budget_ == nullptr) {
    bytes_ = total;
    return true;
  }
  // Asks only for the difference: with 4096 bytes held and a total of 10000, it takes 5904.
  if (!budget_->take(authenticated_, source_, total - bytes_)) return false;
  bytes_ = total;
  return true;
}

bool ByteLease::authenticate() {
  if (authenticated_) return true;
  if (budget_ != nullptr && bytes_ > 0) {
    // Taking comes before giving back, so a refusal leaves the open share untouched. For a moment
    // the bytes count in both shares.
    if (!budget_->take(true, source_, bytes_)) return false;
    budget_->give_back(false, source_, bytes_);
  }
  authenticated_ = true;
  return true;
}

void ByteLease::release() {
  if (budget_ != nullptr && bytes_ != 0) budget_->give_back(authenticated_, source_, bytes_);
  // Cleared so that a second release, such as the destructor's, returns nothing twice.
  bytes_ = 0;
}

}  // namespace orvane::rpc
