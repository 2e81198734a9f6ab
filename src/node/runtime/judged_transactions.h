// What admission found out about transactions that no later tip can change: a sender proof that
// does not hold, contract code that is not a valid module, or code that is one. Peers relay and
// replay what they were sent; with this record a repeat costs the look-up of its id, not a
// signature check or a module's validation again. Bounded in count: the oldest verdict goes
// first, so a flood of distinct transactions only pushes out older verdicts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "core/crypto/hash.h"

namespace orvane::node {

// A verdict that depends on the transaction's bytes alone.
enum class LastingVerdict : std::uint8_t {
  BadSenderProof,  // the proof its kind demands does not hold
  InvalidCode,     // the deployment's or upgrade's code is not a valid module
  ValidCode,       // the code is a valid module (the rest of admission may still refuse)
};

inline constexpr std::size_t kJudgedTransactionsCapacity = 4096;

class JudgedTransactions {
 public:
  explicit JudgedTransactions(std::size_t capacity = kJudgedTransactionsCapacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<LastingVerdict> find(const core::Hash& tx_hash) const;
  // Records the verdict (replacing one held for the id); past the capacity the oldest goes.
  void remember(const core::Hash& tx_hash, LastingVerdict verdict);
  std::size_t size() const { return verdicts_.size(); }

  // Contract modules admission validated, over the node's life: what the record spares.
  std::uint64_t code_validations = 0;

 private:
  std::size_t capacity_;
  std::map<core::Hash, LastingVerdict> verdicts_;
  std::deque<core::Hash> order_;  // oldest first, each id once
};

}  // namespace orvane::node
