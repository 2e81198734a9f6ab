/*
 * Loads the governance ledger at start-up and writes it back, always as one encoded value under
 * one key. Saving goes either directly to the store or into a caller's batch, where the put takes
 * effect along with the rest of that batch. Loading also compares the stored reward epoch with the
 * built-in one, purely to warn about a difference.
 */
#include "governance/ledger_store.h"

#include <spdlog/spdlog.h>

#include "core/codec/codec.h"
#include "governance/detail/log.h"
#include "governance/detail/store_keys.h"
#include "governance/rewards_tracker.h"

namespace orvane::governance {

namespace {

void check_stored_reward_epoch(const storage::Storage& store) {
  auto stored = store.tree_get(storage::kChainStateTree, detail::key_bytes(kGovernanceRewardsKey));
  // The epoch is a 64-bit number, so a value shorter than 8 bytes is passed over without a
  // warning.
  if (!stored || !stored->has_value() || (*stored)->size() < 8) return;
  core::Reader reader(**stored);
  const std::uint64_t epoch_blocks = reader.u64().value_or(kRewardEpochBlocks);
  if (epoch_blocks != kRewardEpochBlocks) {
    runtime_log()->warn(
        "governance_rewards: ignoring persisted epoch_blocks={} in favour of "
        "canonical {}",
        epoch_blocks, kRewardEpochBlocks);
  }
}

}  // namespace

void load_governance_ledger(GovernanceLedger& ledger, const storage::Storage* store) {
  if (store == nullptr) return;
  auto stored = store->tree_get(storage::kGovernanceTree, detail::key_bytes(kLedgerKey));
  if (stored && stored->has_value()) {
    // Decoding goes into a separate object, so a damaged value cannot leave the caller's ledger
    // half filled.
    auto decoded = GovernanceLedger::from_bytes(**stored);
    if (decoded) {
      ledger = std::move(*decoded);
    } else {
      runtime_log()->warn("Stored governance ledger failed to decode; rebuilding from chain");
    }
  }
  check_stored_reward_epoch(*store);
}

core::Result<void> save_governance_ledger(const GovernanceLedger& ledger,
                                          const storage::Storage* store) {
  if (store == nullptr) return {};
  return store->tree_insert(storage::kGovernanceTree, detail::key_bytes(kLedgerKey),
                            ledger.to_bytes());
}

core::Result<void> add_governance_ledger(const GovernanceLedger& ledger,
                                         const storage::Storage& store,
                                         storage::WriteBatch& batch) {
  auto tree = store.lookup_tree(storage::kGovernanceTree);
  // Returns before the put, so on failure the batch gains nothing from this call.
  if (!tree) return core::fail(tree.error());
  batch.put(*tree, detail::key_bytes(kLedgerKey), ledger.to_bytes());
  return {};
}

}  // namespace orvane::governance
