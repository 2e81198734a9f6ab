#include "node/runtime/store_recovery.h"

#include <spdlog/spdlog.h>

#include "core/records/collections.h"
#include "governance/rewards_tracker.h"
#include "node/runtime/detail/log.h"
#include "storage/storage.h"

namespace orvane::node {

bool retry_store_writes(NodeRuntime& runtime) {
  if (runtime.store_healthy()) return true;
  if (!runtime.store_fault_mendable || !runtime.store) return false;
  const storage::Storage& store = *runtime.store;
  // The database refuses every write after a failed one until it has recovered, also once the
  // cause is gone; without this the retry below could never succeed.
  if (auto resumed = store.resume(); !resumed) {
    runtime_log()->debug("Store still refuses writes: {}", resumed.error());
    return false;
  }
  auto tree = store.lookup_tree(storage::kChainStateTree);
  if (!tree) return false;
  const core::Bytes key(governance::kUnlockedRewardsKey.begin(),
                        governance::kUnlockedRewardsKey.end());
  const core::Bytes value = core::encode_address_amount_map(runtime.rewards.unlocked_rewards);
  storage::WriteBatch batch;
  batch.put(*tree, key, value);
  if (auto written = store.write(batch, storage::Durability::kSynced); !written) {
    runtime_log()->debug("Store still refuses writes: {}", written.error());
    return false;
  }
  runtime_log()->info("Store writes succeed again (after \"{}\"); block production resumes",
                      *runtime.store_fault);
  runtime.store_fault.reset();
  return true;
}

}  // namespace orvane::node
