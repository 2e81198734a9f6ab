/*
 * Derives mining figures from the block height and the burn, and rebuilds the locked rewards per
 * address at start-up. The rebuild takes two steps in a fixed order: sums from the unspent outputs
 * come first, then the stored unlocked amounts are taken off them. The remaining functions write
 * the unlocked amounts and the epoch length that a later start reads back.
 */
#include "governance/rewards_tracker.h"

#include <algorithm>

#include "core/rules/lock_data.h"
#include "core/rules/reward.h"
#include "governance/detail/store_keys.h"

namespace orvane::governance {

core::u128 RewardsTracker::total_mined() const {
  const core::u128 emitted = core::cumulative_emission(height).value;
  // With 100 emitted and 30 burned the result is 70. The comparison keeps the unsigned subtraction
  // from wrapping when the burn is larger.
  return burned_total <= emitted ? emitted - burned_total : emitted;
}

std::uint64_t RewardsTracker::halving_epoch() const {
  return std::min(height / core::kEraLength, core::kEraClamp);
}

core::u128 RewardsTracker::current_block_reward() const { return core::block_reward(height).value; }

core::u128 address_amount_lookup(const core::AddressAmountMap& map, const core::Address& address) {
  auto found = map.find(address);
  return found == map.end() ? 0 : found->second;
}

void init_rewards(RewardsTracker& tracker, const storage::ChainState* state,
                  const storage::Storage* store) {
  if (state != nullptr) {
    // Summed apart from the tracker so that a holder's old figure is replaced; adding straight
    // into the tracker would count it twice.
    core::AddressAmountMap locked;
    for (const auto& [key, entry] : state->utxos) {
      if (entry.spent || !core::lock_data_is(entry.lock_data, core::ORVANE_LOCKED_REWARD)) {
        continue;
      }
      core::u128& sum = locked[entry.recipient];
      sum = core::saturating_add(sum, entry.amount.value);
    }
    for (const auto& [address, sum] : locked) tracker.locked_rewards[address] = sum;
  }
  if (store == nullptr) return;
  auto stored = store->tree_get(storage::kChainStateTree, detail::key_bytes(kUnlockedRewardsKey));
  if (!stored || !stored->has_value()) return;
  auto unlocked = core::decode_address_amount_map(**stored);
  if (!unlocked) return;
  for (const auto& [address, amount] : *unlocked) {
    auto entry = tracker.locked_rewards.find(address);
    // An address with nothing locked is skipped, so stored unlocks never create an entry.
    if (entry == tracker.locked_rewards.end()) continue;
    // Locked 50 less unlocked 20 leaves 30. An unlocked amount of 50 or more removes the entry,
    // which also avoids an unsigned wrap.
    if (entry->second > amount) {
      entry->second -= amount;
    } else {
      tracker.locked_rewards.erase(entry);
    }
  }
}

core::Result<void> add_unlocked_rewards(const core::AddressAmountMap& unlocked,
                                        const storage::Storage& store, storage::WriteBatch& batch) {
  auto tree = store.lookup_tree(storage::kChainStateTree);
  if (!tree) return core::fail(tree.error());
  batch.put(*tree, detail::key_bytes(kUnlockedRewardsKey),
            core::encode_address_amount_map(unlocked));
  return {};
}

core::Result<void> save_governance_rewards(const storage::Storage* store,
                                           std::uint64_t epoch_blocks) {
  if (store == nullptr) return {};
  core::Bytes value;
  core::Writer(value).u64(epoch_blocks);
  return store->tree_insert(storage::kChainStateTree, detail::key_bytes(kGovernanceRewardsKey),
                            value);
}

}  // namespace orvane::governance
