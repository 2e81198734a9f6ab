// The RewardUnlock transactions block production puts into its block: releases of locked app-miner
// rewards as far as step-count unlocks and the rewards tracker's unlocked amounts allow, and the
// payouts of the block's ActivityUnlock requests within the daily cap and the requester's points.
//
// Building changes nothing. What the releases charge against `unlocked_rewards` is carried in the
// batch and taken only by commit_reward_unlocks, once the block that carries them has been applied
// and stored, so a production step that fails after building loses no credit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/records/collections.h"
#include "core/records/transaction.h"

namespace orvane::node {

struct NodeRuntime;

struct RewardUnlockBatch {
  std::vector<core::Transaction> transactions;
  // Per address, what its release takes out of `unlocked_rewards` when committed.
  core::AddressAmountMap charges;
};

// For every address with something unlockable and locked outputs to release, one RewardUnlock of
// the smaller of the two, naming its locked outputs in (transaction id, index) order. Empty
// without a chain state.
RewardUnlockBatch build_reward_unlocks(const NodeRuntime& runtime);

// Takes the batch's charges out of `unlocked_rewards` (an entry reaching 0 goes) and persists the
// map. Call once the block carrying the batch's transactions is applied and stored.
void commit_reward_unlocks(NodeRuntime& runtime, const RewardUnlockBatch& batch);

// Writes `unlocked_rewards` under chain_state "unlocked_rewards". Without a store nothing happens
// and the result is true; a failed write is a store failure of the runtime and false.
bool persist_unlocked_rewards(NodeRuntime& runtime);

// The daily activity unlock cap, in base units, when `holders` addresses hold at least 2,100
// coins of locked rewards: 50,000 coins below 100 holders, else 500 x max(1, floor(100 x 0.9^k))
// coins with k = holders / 100.
core::u128 activity_unlock_daily_cap(std::uint64_t holders);

// One RewardUnlock per requester of the ActivityUnlock requests among `transactions` whose points
// cover their cost, granting the summed requests within the room left under the cap on the day of
// the last request, from locked outputs that the RewardUnlocks among `unlock_transactions` do not
// already name. Changes nothing; empty without a chain state.
std::vector<core::Transaction> build_activity_unlock_payouts(
    const NodeRuntime& runtime, std::span<const core::Transaction> transactions,
    std::span<const core::Transaction> unlock_transactions);

}  // namespace orvane::node
