// The node-built system transactions that follow the coinbase: the dividend distribution of an
// epoch height and the reward unlocks that are ready.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/records/transaction.h"

namespace orvane::node {

struct SystemTransactions {
  std::optional<core::Transaction> dividend;      // only at a non-zero multiple of 1440
  std::vector<core::Transaction> reward_unlocks;  // the producer reward unlocks, in built order
};

// Appends, behind the coinbase already in `block_transactions`, the dividend distribution and
// then a copy of each reward unlock (the step keeps the list itself for the activity payouts).
void append_system_transactions(std::vector<core::Transaction>& block_transactions,
                                const SystemTransactions& system);

}  // namespace orvane::node
