/*
 * Pairs a map from transaction id to verdict with a queue of ids in the order first recorded,
 * which decides what is evicted.
 */
#include "node/runtime/judged_transactions.h"

namespace orvane::node {

std::optional<LastingVerdict> JudgedTransactions::find(const core::Hash& tx_hash) const {
  auto it = verdicts_.find(tx_hash);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void JudgedTransactions::remember(const core::Hash& tx_hash, LastingVerdict verdict) {
  // A replaced verdict keeps its place in the queue; queueing the id again would break the
  // one-entry-per-id rule.
  if (!verdicts_.insert_or_assign(tx_hash, verdict).second) return;
  order_.push_back(tx_hash);
  while (order_.size() > capacity_) {
    verdicts_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace orvane::node
