/*
 * Appends the dividend, when there is one, ahead of the reward unlocks, copying both because
 * `system` is read-only here.
 */
#include "node/production/system_transactions.h"

namespace orvane::node {

void append_system_transactions(std::vector<core::Transaction>& block_transactions,
                                const SystemTransactions& system) {
  if (system.dividend) block_transactions.push_back(*system.dividend);
  block_transactions.insert(block_transactions.end(), system.reward_unlocks.begin(),
                            system.reward_unlocks.end());
}

}  // namespace orvane::node
