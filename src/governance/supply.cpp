/*
 * Computes coin totals by walking the whole UTXO map on each call; nothing is cached, so the cost
 * grows with the map. Sums saturate and differences stop at 0, so no figure wraps. The lookup
 * wraps the per-address walk in a closure.
 */
#include "governance/supply.h"

#include "core/rules/lock_data.h"

namespace orvane::governance {

namespace {

core::u128 saturating_sub(core::u128 a, core::u128 b) { return a > b ? a - b : 0; }

}  // namespace

core::Address burn_address() {
  core::AddressPayload payload;
  payload.fill(0xE1);
  return core::Address::make(payload, core::kAddressTypeAccount);
}

core::u128 circulating_supply(const storage::ChainState& state) {
  const core::Address burn = burn_address();
  const core::Address treasury = core::treasury_address();
  const core::Address team = core::team_address();
  core::u128 total = 0;
  core::u128 held = 0;
  for (const auto& [key, entry] : state.utxos) {
    if (entry.spent) continue;
    total = core::saturating_add(total, entry.amount.value);
    // One condition for all three addresses, so an output enters `held` at most once.
    if (entry.recipient == burn || entry.recipient == treasury || entry.recipient == team) {
      held = core::saturating_add(held, entry.amount.value);
    }
  }
  return saturating_sub(total, held);
}

core::u128 address_balance_breakdown(const storage::ChainState& state,
                                     const RewardsTracker& tracker, const core::Address& address) {
  core::u128 total = 0, reward = 0, vote = 0, stake = 0;
  for (const auto& [key, entry] : state.utxos) {
    if (entry.spent || entry.recipient != address) continue;
    const core::u128 amount = entry.amount.value;
    total = core::saturating_add(total, amount);
    // The branches are exclusive: an output is deducted under one lock kind at most, and one
    // matching none stays available.
    if (core::lock_data_is(entry.lock_data, core::ORVANE_LOCKED_REWARD)) {
      reward = core::saturating_add(reward, amount);
    } else if (core::is_gov_lock(entry.lock_data)) {
      vote = core::saturating_add(vote, amount);
    } else if (core::is_stake_lock(entry.lock_data)) {
      stake = core::saturating_add(stake, amount);
    }
  }
  // With rewards of 100 of which 30 are unlocked, 70 stay locked; from a total of 150 with votes
  // 20 and stakes 10, 50 is available.
  const core::u128 still_locked =
      saturating_sub(reward, address_amount_lookup(tracker.unlocked_rewards, address));
  return saturating_sub(saturating_sub(saturating_sub(total, still_locked), vote), stake);
}

AmountLookup available_balance_lookup(const storage::ChainState* state,
                                      const RewardsTracker& tracker) {
  if (state == nullptr) return [](const core::Address&) { return core::u128{0}; };
  // Holds a pointer and a reference, not copies, so each call sees the state and tracker as they
  // are then.
  return [state, &tracker](const core::Address& address) {
    return address_balance_breakdown(*state, tracker, address);
  };
}

}  // namespace orvane::governance
