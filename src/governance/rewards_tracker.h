// The rewards tracker: per address, the locked block rewards still counted as locked and the
// amounts owed to it by later reward unlocks; the running burn; and the block counter from which
// the reward economics are read.
#pragma once

#include <cstdint>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/collections.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::governance {

// The reward epoch of the node, in blocks; also what "governance_rewards" stores.
inline constexpr std::uint64_t kRewardEpochBlocks = 1440;
// Keys of tree `chain_state`.
inline constexpr std::string_view kGovernanceRewardsKey = "governance_rewards";
inline constexpr std::string_view kUnlockedRewardsKey = "unlocked_rewards";

struct RewardsTracker {
  core::AddressAmountMap locked_rewards;
  core::AddressAmountMap unlocked_rewards;
  core::u128 burned_total = 0;  // saturating
  std::uint64_t height = 0;     // not persisted

  // The emission through `height` less what was burned; the emission itself when more was
  // burned than emitted.
  core::u128 total_mined() const;
  // Halvings passed at `height`, at most 32.
  std::uint64_t halving_epoch() const;
  core::u128 current_block_reward() const;
};

// The address's value, 0 when absent.
core::u128 address_amount_lookup(const core::AddressAmountMap& map, const core::Address& address);

// Start-up: sets `locked_rewards` of every holder of unspent locked-reward outputs to their sum
// (other entries stay), then lowers it by the unlocked amounts stored under "unlocked_rewards"
// (an entry that reaches 0 goes). A state or store that is absent, an absent key, a read error
// or a value that does not decode skips its step. `unlocked_rewards` is not filled.
void init_rewards(RewardsTracker& tracker, const storage::ChainState* state,
                  const storage::Storage* store);

// Adds the put of `unlocked` under "unlocked_rewards" to `batch`, the write of the block that
// changed it. The tree's failure to open is the result.
[[nodiscard]] core::Result<void> add_unlocked_rewards(const core::AddressAmountMap& unlocked,
                                                      const storage::Storage& store,
                                                      storage::WriteBatch& batch);

// Writes the reward epoch length as 8 bytes under "governance_rewards"; without a store nothing
// happens. The store's refusal is the error, for the caller to raise as a store failure.
[[nodiscard]] core::Result<void> save_governance_rewards(const storage::Storage* store,
                                                         std::uint64_t epoch_blocks);

}  // namespace orvane::governance
