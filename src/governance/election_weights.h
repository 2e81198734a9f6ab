// The stake table that leader election weighs candidates by, built from the staking vault and
// the delegation map: each staker counts its whole coins, and a delegate gains a fifth of each
// of its delegators' whole-coin stakes on top (one level only; delegators keep their own).
#pragma once

#include <map>

#include "consensus/engine.h"
#include "consensus/records.h"
#include "core/records/address.h"
#include "governance/stake_ledger.h"
#include "governance/staking_vault.h"

namespace orvane::governance {

// Delegators with fewer whole coins than this give no boost.
inline constexpr std::uint64_t kMinDelegationBoostCoins = 5;

std::map<core::Address, consensus::StakeWeightEntry> stake_election_weights(
    const StakingVault& vault, const Delegations& delegations);

// Replaces the engine's stake weights with the table above.
void refresh_stake_election_weights(consensus::ConsensusEngine& engine, const StakingVault& vault,
                                    const Delegations& delegations);

}  // namespace orvane::governance
