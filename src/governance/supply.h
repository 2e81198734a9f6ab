// Figures over the unspent outputs of the chain state: the circulating supply (which sets the
// settlement quorum) and the available balance of an address (which sets a proposer's minimum).
#pragma once

#include "core/records/address.h"
#include "core/records/amount.h"
#include "governance/governance_transactions.h"
#include "governance/rewards_tracker.h"
#include "storage/chain_state.h"

namespace orvane::governance {

// The account of burned coins: payload 32 bytes of 0xE1.
core::Address burn_address();

// Every unspent output, whatever its lock data, less those paid to the burn, treasury and team
// addresses; 0 should those exceed the total.
core::u128 circulating_supply(const storage::ChainState& state);

// The address's unspent outputs less its locked-reward outputs not yet unlocked by the tracker,
// its governance vote locks and its stake locks (each subtraction stopping at 0; the locks count
// whether or not their height has passed).
core::u128 address_balance_breakdown(const storage::ChainState& state,
                                     const RewardsTracker& tracker, const core::Address& address);

// address_balance_breakdown over the state and tracker, as the proposer check takes it; 0 for
// every address when there is no chain state. Both must outlive the function.
AmountLookup available_balance_lookup(const storage::ChainState* state,
                                      const RewardsTracker& tracker);

}  // namespace orvane::governance
