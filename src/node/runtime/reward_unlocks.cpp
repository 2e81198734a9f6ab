/*
 * Builds the transactions that release locked reward outputs, and settles afterwards what they
 * cost. Both builders take a const runtime, gather locked outputs by owner in one pass over the
 * chain state, cap each address's amount by what it holds locked, and leave the transaction itself
 * to one shared helper. The activity payouts take the block's unlock transactions as input, so
 * they have to be built second. Committing works from the charges recorded while building, then
 * stores the reduced map.
 */
#include "node/runtime/reward_unlocks.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "core/rules/activity_ledger.h"
#include "governance/rewards_tracker.h"
#include "node/runtime/node_runtime.h"
#include "storage/outputs.h"

namespace orvane::node {

namespace {

using Kind = core::TransactionType;
using storage::OutPoint;

struct LockedOutput {
  OutPoint key;
  core::u128 amount = 0;
};

// Each address's unspent outputs locked exactly by ORVANE_LOCKED_REWARD, in (transaction id,
// index) order, which is the order of the output map's keys.
std::map<core::Address, std::vector<LockedOutput>> locked_outputs_by_owner(
    const storage::ChainState& state, const std::set<OutPoint>& reserved = {}) {
  std::map<core::Address, std::vector<LockedOutput>> owners;
  for (const auto& [key, entry] : state.utxos) {
    // Spent entries can still be in the output map, so the flag is checked before an entry counts
    // as locked.
    if (entry.spent || !storage::is_locked_reward(entry.lock_data)) continue;
    if (reserved.contains(key)) continue;
    owners[entry.recipient].push_back(LockedOutput{key, entry.amount.value});
  }
  return owners;
}

// Saturating, so an oversized sum stays at the maximum instead of wrapping to a small total that
// would shrink the release.
core::u128 total_of(const std::vector<LockedOutput>& outputs) {
  core::u128 total = 0;
  for (const LockedOutput& output : outputs) total = core::saturating_add(total, output.amount);
  return total;
}

// A RewardUnlock of `amount` for `address`, naming outputs in order until the amount is covered
// (the last one whole).
core::Transaction reward_unlock(const NodeRuntime& runtime, const core::Address& address,
                                core::u128 amount, const std::vector<LockedOutput>& outputs) {
  core::RewardUnlockPayload payload;
  payload.address = address;
  payload.amount = amount;
  core::u128 to_cover = amount;
  for (const LockedOutput& output : outputs) {
    if (to_cover == 0) break;
    payload.spent.emplace_back(output.key.first, output.key.second, output.amount);
    // With amount 70 and outputs of 50, 40 and 30, to_cover goes 70, 20, 0: the first two are
    // named, 90 in all, while the payload's amount stays 70. The comparison also keeps the
    // unsigned subtraction from wrapping.
    to_cover = output.amount >= to_cover ? 0 : to_cover - output.amount;
  }
  core::Transaction tx = core::Transaction::make(runtime.clock);
  tx.sender = address;
  return std::move(tx).with_type(Kind::RewardUnlock{std::move(payload)});
}

}  // namespace

RewardUnlockBatch build_reward_unlocks(const NodeRuntime& runtime) {
  RewardUnlockBatch batch;
  if (!runtime.chain_state) return batch;
  const storage::ChainState& state = *runtime.chain_state;
  const core::AddressAmountMap& unlocked = runtime.rewards.unlocked_rewards;

  std::vector<core::Address> candidates;
  std::set<core::Address> listed;
  for (const auto& [address, amount] : state.pending_step_unlocks) {
    // An address found in both maps is listed once; two releases for it would name the same
    // outputs.
    if (listed.insert(address).second) candidates.push_back(address);
  }
  for (const auto& [address, amount] : unlocked) {
    if (listed.insert(address).second) candidates.push_back(address);
  }

  const auto owners = locked_outputs_by_owner(state);
  for (const core::Address& address : candidates) {
    const core::u128 credit = governance::address_amount_lookup(unlocked, address);
    const core::u128 unlockable =
        core::saturating_add(state.pending_step_unlock_of(address), credit);
    if (unlockable == 0) continue;
    auto owned = owners.find(address);
    if (owned == owners.end()) continue;
    const core::u128 locked = total_of(owned->second);
    // Outputs that all hold zero would give a release of nothing that names no output.
    if (locked == 0) continue;
    const core::u128 amount = std::min(unlockable, locked);
    // Tracker credit is used up before step unlocks. With 30 from steps, 50 of credit and 60
    // locked, the release is 60 and the charge 50; with only 40 locked, both are 40 and 10 of
    // credit remains after the commit.
    if (credit != 0) batch.charges[address] = std::min(amount, credit);
    batch.transactions.push_back(reward_unlock(runtime, address, amount, owned->second));
  }
  return batch;
}

void commit_reward_unlocks(NodeRuntime& runtime, const RewardUnlockBatch& batch) {
  if (batch.charges.empty()) return;
  core::AddressAmountMap& unlocked = runtime.rewards.unlocked_rewards;
  for (const auto& [address, charge] : batch.charges) {
    auto it = unlocked.find(address);
    if (it == unlocked.end()) continue;
    // Equality goes to the erase branch, so no zero entry stays behind, and a charge above the
    // stored amount cannot wrap the subtraction.
    if (it->second > charge) {
      it->second -= charge;
    } else {
      unlocked.erase(it);
    }
  }
  persist_unlocked_rewards(runtime);
}

bool persist_unlocked_rewards(NodeRuntime& runtime) {
  if (!runtime.store) return true;
  const core::Bytes bytes = core::encode_address_amount_map(runtime.rewards.unlocked_rewards);
  const core::Bytes key(governance::kUnlockedRewardsKey.begin(),
                        governance::kUnlockedRewardsKey.end());
  auto written = runtime.store->tree_insert(storage::kChainStateTree, key, bytes);
  if (written) return true;
  // A stale stored map would hand the released credit out a second time after a restart.
  runtime.note_store_failure("Persisting unlocked rewards", written.error());
  return false;
}

core::u128 activity_unlock_daily_cap(std::uint64_t holders) {
  return core::activity_daily_unlock_cap(holders);
}

std::vector<core::Transaction> build_activity_unlock_payouts(
    const NodeRuntime& runtime, std::span<const core::Transaction> transactions,
    std::span<const core::Transaction> unlock_transactions) {
  std::vector<core::Transaction> payouts;
  if (!runtime.chain_state) return payouts;
  const storage::ChainState& state = *runtime.chain_state;
  const std::uint64_t holders = state.locked_reward_totals();
  const core::u128 cap = activity_unlock_daily_cap(holders);

  std::uint64_t day = 0;
  core::AddressAmountMap requested;
  for (const core::Transaction& tx : transactions) {
    const auto* unlock = tx.tx_type.get_if<Kind::ActivityUnlock>();
    if (unlock == nullptr) continue;
    const core::ActivityUnlockPayload& request = *unlock->payload;
    day = request.day_index;
    const core::u128 cost = core::activity_unlock_cost(request.amount, holders);
    // Cost and cap rest on the same holder count, read once above. A request the points do not
    // cover is dropped whole rather than cut down.
    if (state.activity_ledger.points_of(request.address) < cost) continue;
    requested[request.address] = core::saturating_add(requested[request.address], request.amount);
  }
  if (requested.empty()) return payouts;

  // Without this set, an address with both a release and an activity payout in one block would
  // have the same outputs named twice.
  std::set<OutPoint> reserved;
  for (const core::Transaction& tx : unlock_transactions) {
    const auto* unlock = tx.tx_type.get_if<Kind::RewardUnlock>();
    if (unlock == nullptr) continue;
    for (const auto& [tx_hash, index, amount] : unlock->payload->spent) {
      reserved.insert({tx_hash, index});
    }
  }
  const auto owners = locked_outputs_by_owner(state, reserved);

  for (const auto& [address, total] : requested) {
    const core::u128 used = state.activity_ledger.unlocked_on_day(address, day);
    // The cap is computed afresh from the current holder count, so the amount used earlier that
    // day may exceed it; the check yields 0 where the unsigned subtraction would wrap.
    const core::u128 room = used > cap ? 0 : cap - used;
    const core::u128 grant = std::min(total, room);
    if (grant == 0) continue;
    auto owned = owners.find(address);
    if (owned == owners.end()) continue;
    const core::u128 amount = std::min(grant, total_of(owned->second));
    if (amount == 0) continue;
    payouts.push_back(reward_unlock(runtime, address, amount, owned->second));
  }
  return payouts;
}

}  // namespace orvane::node
