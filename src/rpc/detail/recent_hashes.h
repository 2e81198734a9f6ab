// A bounded memory of hashes and what was decided about each: the oldest is forgotten first once
// it holds its limit, so it never grows with what strangers send.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>

#include "core/crypto/hash.h"

namespace orvane::rpc::detail {

template <class Verdict>
class RecentHashes {
 public:
  explicit RecentHashes(std::size_t limit) : limit_(limit) {}

  std::optional<Verdict> find(const core::Hash& hash) const {
    const auto found = verdicts_.find(hash);
    if (found == verdicts_.end()) return std::nullopt;
    return found->second;
  }

  // Records or replaces the verdict on `hash`; a new hash may make the oldest one forgotten.
  void remember(const core::Hash& hash, Verdict verdict) {
    if (limit_ == 0) return;
    const auto [entry, added] = verdicts_.insert_or_assign(hash, verdict);
    if (!added) return;
    order_.push_back(hash);
    if (order_.size() > limit_) {
      verdicts_.erase(order_.front());
      order_.pop_front();
    }
  }

  std::size_t size() const { return verdicts_.size(); }

 private:
  std::size_t limit_;
  std::map<core::Hash, Verdict> verdicts_;
  std::deque<core::Hash> order_;  // oldest first, each hash of verdicts_ once
};

}  // namespace orvane::rpc::detail
