/*
 * Builds the election table in two passes: first each staker's own whole coins, then the boosts
 * from delegations. The second pass reads stakes from the vault and not from the growing table, so
 * a boost is not passed on and the order of delegations does not matter.
 */
#include "governance/election_weights.h"

#include <utility>

namespace orvane::governance {

namespace {

// Whole coins, as the low 64 bits of the quotient.
std::uint64_t whole_coins(u128 amount) {
  return static_cast<std::uint64_t>(amount / core::kBaseUnitsPerCoin);
}

}  // namespace

std::map<core::Address, consensus::StakeWeightEntry> stake_election_weights(
    const StakingVault& vault, const Delegations& delegations) {
  std::map<core::Address, consensus::StakeWeightEntry> table;
  for (const auto& [address, record] : vault.stakes) {
    table[address] = consensus::StakeWeightEntry{whole_coins(record.amount), record.height};
  }
  for (const auto& [delegator, delegate] : delegations) {
    const std::uint64_t coins = whole_coins(vault.staked_amount(delegator));
    // At 4 coins the boost would truncate to 4 * 20 / 100 = 0; at 5 it is 1. Skipping here also
    // keeps such a delegator from creating a table entry for its delegate.
    if (coins < kMinDelegationBoostCoins) continue;
    // coins x 20 / 100, without the product wrapping for the largest stakes.
    const std::uint64_t boost = static_cast<std::uint64_t>(u128{coins} * 20 / 100);
    auto [entry, inserted] = table.try_emplace(delegate);
    if (inserted) {
      const StakeRecord* own = vault.stake_record(delegate);
      // A delegate without an entry starts from zero coins, so its weight is the boosts alone.
      entry->second = consensus::StakeWeightEntry{0, own ? own->height : 0};
    }
    std::uint64_t& staked = entry->second.staked_orvane;
    staked = staked > UINT64_MAX - boost ? UINT64_MAX : staked + boost;
  }
  return table;
}

void refresh_stake_election_weights(consensus::ConsensusEngine& engine, const StakingVault& vault,
                                    const Delegations& delegations) {
  engine.set_stake_weights(stake_election_weights(vault, delegations));
}

}  // namespace orvane::governance
