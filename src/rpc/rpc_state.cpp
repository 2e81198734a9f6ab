/*
 * Builds the shared views that RPC methods read and gives the node the calls that refresh them.
 * Most setters replace a view's whole value, while the pending pool and the miner lists are edited
 * in place under the view's write access. The methods are const because they change what the
 * members point to, not the members themselves. Miner lists are pruned when asked for: local
 * miners come first, are optionally narrowed to backed ones, and are then merged with those
 * announced over the network. The time passed to these calls must come from the same clock, in
 * seconds, as the stored times.
 */
#include "rpc/rpc_state.h"

#include <map>
#include <set>
#include <utility>

#include "rpc/detail/block_hash_index.h"
#include "rpc/rate_limiter.h"
#include "vm/sandbox.h"

namespace orvane::rpc {
namespace {

// A stored time ahead of now counts as age 0. Plain unsigned subtraction would wrap to a huge age
// and expire an entry that was just written, for instance stored 105 with now 100.
std::uint64_t age_of(std::uint64_t stored, std::uint64_t now) {
  return now > stored ? now - stored : 0;
}

// Drops the entries `max_age` seconds old or older.
void expire(TextMap<std::uint64_t>& times, std::uint64_t now, std::uint64_t max_age) {
  // The bound is inclusive: with a max_age of 120, an entry stored at 1000 survives at 1119 and
  // goes at 1120.
  std::erase_if(times, [&](const auto& entry) { return age_of(entry.second, now) >= max_age; });
}

// `miners` with the network miners seen in the last two minutes, ascending; drops the stale ones.
std::vector<std::string> with_network_miners(SharedView<TextMap<std::uint64_t>>& network,
                                             std::set<std::string> miners, std::uint64_t now) {
  // Needs write access although it gathers a list, because stale entries are erased first. The set
  // is taken by value and does two jobs: an address known both locally and from the network
  // appears once, and the result comes out in ascending order whatever the order of the map.
  network.write([&](TextMap<std::uint64_t>& announced) {
    expire(announced, now, kNetworkMinerLifetimeSecs);
    for (const auto& [address, seen] : announced) miners.insert(address);
  });
  return {miners.begin(), miners.end()};
}

// The copy the pending view keeps: the lookup shows no contract code and no call input, so the
// view holds none of them (up to 128 KiB of code each), only what the pool's entry already does.
core::Transaction as_shown(const core::Transaction& tx) {
  core::Transaction shown = tx;
  using K = core::TransactionType;
  // At most one branch applies, since a transaction has one type; other types are copied
  // unchanged. Only the bulky inputs are emptied, so the remaining fields still show what the
  // transaction is.
  if (auto* deploy = shown.tx_type.get_if<K::ContractDeployment>()) {
    deploy->payload->code = {};
    deploy->payload->constructor_args = {};
    deploy->payload->abi.reset();
  } else if (auto* call = shown.tx_type.get_if<K::ContractExecution>()) {
    call->payload->args = {};
  } else if (auto* upgrade = shown.tx_type.get_if<K::ContractUpgrade>()) {
    upgrade->payload->code = {};
    upgrade->payload->abi.reset();
  }
  return shown;
}

}  // namespace

// Gives each member an object from the start, so the methods here can dereference them without a
// null check. Values not yet published are empty, zero or the named initial constants, and readers
// may meet these before the first refresh.
RpcState::RpcState()
    : network_status(make_shared_view<network::NetworkStatus>()),
      chain_height(make_shared_view<std::uint64_t>(0)),
      validators(make_shared_view<ValidatorList>()),
      banned_validators(make_shared_view<ValidatorList>()),
      proposals(make_shared_view<std::vector<nlohmann::json>>()),
      balances(make_shared_view<TextMap<std::string>>()),
      pending_transactions(std::make_shared<RpcTxQueue>()),
      pending_blocks(std::make_shared<RpcBlockQueue>()),
      snapshot_cache(make_shared_view<std::optional<CachedSnapshot>>()),
      spendable_utxos(make_shared_view<TextMap<RpcUtxoList>>()),
      stake_locked_utxos(make_shared_view<TextMap<RpcLockedUtxoList>>()),
      database(make_shared_view<std::optional<storage::Storage>>()),
      active_miners(make_shared_view<TextMap<std::uint64_t>>()),
      network_miners(make_shared_view<TextMap<std::uint64_t>>()),
      app_miner_blocks(make_shared_view<TextMap<std::uint64_t>>()),
      app_miner_rewards(make_shared_view<TextMap<double>>()),
      locked_balances(make_shared_view<TextMap<std::string>>()),
      governance_locked_balances(make_shared_view<TextMap<std::string>>()),
      stake_locked_balances(make_shared_view<TextMap<std::string>>()),
      activity_points(make_shared_view<TextMap<std::string>>()),
      activity_stats(make_shared_view<nlohmann::json>(nullptr)),
      staking_vault(make_shared_view<governance::StakingVault>()),
      stake_anchor(make_shared_view<StakeAnchorView>()),
      reward_epoch_blocks(make_shared_view<std::uint64_t>(kInitialRewardEpochBlocks)),
      delegations(make_shared_view<TextMap<std::string>>()),
      steps_submit_days(make_shared_view<TextMap<std::uint64_t>>()),
      steps_submit_device_days(make_shared_view<TextMap<std::uint64_t>>()),
      steps_signer_key(make_shared_view<std::optional<core::Keypair>>()),
      device_miners(make_shared_view<TextMap<std::pair<std::string, std::uint64_t>>>()),
      contract_metas(make_shared_view<TextMap<core::ContractMeta>>()),
      contract_storage(make_shared_view<ContractStorageView>()),
      contract_balances(make_shared_view<TextMap<core::u128>>()),
      contract_logs(make_shared_view<TextMap<std::vector<core::ContractLog>>>()),
      gas_burn_records(make_shared_view<std::vector<storage::GasBurnRecord>>()),
      tip_hash(make_shared_view<core::Hash>()),
      contract_vm(std::make_shared<const vm::ContractVm>(vm::new_vm())),
      stake_election_unit(make_shared_view<std::uint64_t>(kInitialStakeElectionUnit)),
      election_weights(make_shared_view<TextMap<std::uint64_t>>()),
      rate_limiter(std::make_shared<RpcRateLimiter>()),
      block_hash_index(std::make_shared<detail::BlockHashIndex>()),
      backed_miners(make_shared_view<TextMap<std::uint64_t>>()),
      registration_windows(make_shared_view<TextMap<RegistrationWindow>>()),
      node_miner(make_shared_view<std::optional<std::string>>()),
      pending_pool(make_shared_view<PendingPoolView>()) {}

// Rebuilds the view to match the pool while copying only newcomers. If the view holds A and B and
// the pool is now B and C, B's node is moved over, C gets a stripped copy, and A stays in the old
// map to be freed. Each entry missing from the view must have a valid tx pointer, as it is
// dereferenced here.
void RpcState::publish_pending_pool(std::uint64_t height,
                                    const std::vector<PendingEntryRef>& pool) const {
  // The old map is released once the lock is let go.
  std::map<core::Hash, core::Transaction> old = pending_pool->write([&](PendingPoolView& view) {
    std::map<core::Hash, core::Transaction> kept;
    for (const PendingEntryRef& entry : pool) {
      // Extracting takes the map node itself, so a transaction that stays in the pool is neither
      // copied nor stripped again. This relies on the hash identifying the content: a held entry
      // is reused without comparing it.
      if (auto held = view.transactions.extract(entry.tx_hash)) {
        kept.insert(std::move(held));
      } else {
        // Keyed by the hash the pool supplies, not one computed from the copy, whose code and
        // arguments have been emptied.
        kept.emplace(entry.tx_hash, as_shown(*entry.tx));
      }
    }
    // Set within the same write as the map, so a reader never pairs the new height with the old
    // transactions.
    view.height = height;
    // By now the view's map holds just the entries that left the pool. Handing them out moves
    // their destruction, which may be long for a large pool, past the end of the write.
    return std::exchange(view.transactions, std::move(kept));
  });
  (void)old;
}

void RpcState::set_network_status(network::NetworkStatus status) const {
  network_status->set(std::move(status));
}
void RpcState::set_chain_height(std::uint64_t height) const { chain_height->set(height); }
void RpcState::set_validators(ValidatorList list) const { validators->set(std::move(list)); }
void RpcState::set_banned_validators(ValidatorList list) const {
  banned_validators->set(std::move(list));
}
void RpcState::set_proposals_json(std::vector<nlohmann::json> list) const {
  proposals->set(std::move(list));
}
void RpcState::set_database(storage::Storage handle) const { database->set(std::move(handle)); }
void RpcState::set_staking_vault(governance::StakingVault vault) const {
  staking_vault->set(std::move(vault));
}

void RpcState::set_stake_anchor(std::uint64_t height, const core::Hash& hash, bool verified) const {
  // The fields are filled by position, hash before height, which is the reverse of the parameter
  // order.
  stake_anchor->set(StakeAnchorView{hash, height, verified});
}

void RpcState::set_reward_epoch_blocks(std::uint64_t blocks) const {
  reward_epoch_blocks->set(blocks);
}

void RpcState::set_gas_burn_records(std::vector<storage::GasBurnRecord> records) const {
  gas_burn_records->set(std::move(records));
}

void RpcState::set_tip_hash(const core::Hash& hash) const { tip_hash->set(hash); }
void RpcState::set_stake_election_unit(std::uint64_t unit) const { stake_election_unit->set(unit); }

void RpcState::set_election_weights(TextMap<std::uint64_t> weights) const {
  election_weights->set(std::move(weights));
}

void RpcState::set_contract_views(TextMap<core::ContractMeta> metas, ContractStorageView storage,
                                  TextMap<std::vector<core::ContractLog>> logs,
                                  TextMap<core::u128> balances_view) const {
  contract_metas->set(std::move(metas));
  contract_storage->set(std::move(storage));
  contract_logs->set(std::move(logs));
  contract_balances->set(std::move(balances_view));
}

// Empties the maps inside the existing views instead of replacing the views, so whoever shares
// them sees the contents vanish as well.
void RpcState::clear_contract_views() const {
  contract_metas->write([](auto& v) { v.clear(); });
  contract_storage->write([](auto& v) { v.clear(); });
  contract_balances->write([](auto& v) { v.clear(); });
  contract_logs->write([](auto& v) { v.clear(); });
}

// Takes the transactions without their verdicts, so it suits a queue whose submitters aren't
// waiting. A connected loop should use take_submissions on the queue and answer each one.
std::vector<core::Transaction> RpcState::take_pending_transactions() const {
  return pending_transactions->take_all();
}

std::vector<core::Block> RpcState::take_pending_blocks() const {
  return pending_blocks->take_all();
}

std::vector<std::string> RpcState::local_app_miners(std::uint64_t now) const {
  // Reading the list is also what trims it: expired miners are erased for good, and reappear only
  // when something records them again.
  return active_miners->write([&](TextMap<std::uint64_t>& miners) {
    expire(miners, now, kAppMinerLifetimeSecs);
    std::vector<std::string> out;
    out.reserve(miners.size());
    for (const auto& [address, at] : miners) out.push_back(address);
    return out;
  });
}

void RpcState::note_network_miners(const std::vector<std::string>& addresses,
                                   std::uint64_t now) const {
  network_miners->write([&](TextMap<std::uint64_t>& miners) {
    // A known address has its time overwritten, which restarts its lifetime; a new one is
    // inserted. Nothing expires here, as that happens when a merged list is next requested.
    for (const auto& address : addresses) miners[address] = now;
  });
}

std::vector<std::string> RpcState::live_app_miners(std::uint64_t now) const {
  // The local list is finished before the network view is opened, so the two writes follow each
  // other and are never nested.
  const auto local = local_app_miners(now);
  return with_network_miners(*network_miners, {local.begin(), local.end()}, now);
}

// A miner counts as backed only while it is also live locally. With a and b live and b and c
// marked as backed, c is erased from the view and the result is b. The time stored with a backed
// entry isn't consulted; the lifetime of the local entry decides.
std::vector<std::string> RpcState::backed_local_app_miners(std::uint64_t now) const {
  const auto local = local_app_miners(now);
  const std::set<std::string> live(local.begin(), local.end());
  return backed_miners->write([&](TextMap<std::uint64_t>& backed) {
    std::erase_if(backed, [&](const auto& entry) { return !live.contains(entry.first); });
    std::vector<std::string> out;
    out.reserve(backed.size());
    for (const auto& [address, at] : backed) out.push_back(address);
    return out;
  });
}

// Backing is required of local miners only; network miners are added as announced. With a and b
// live here, b backed and d announced, the result is b and d. A local miner without backing still
// appears if the network view lists it too.
std::vector<std::string> RpcState::paid_app_miners(std::uint64_t now) const {
  const auto backed = backed_local_app_miners(now);
  return with_network_miners(*network_miners, {backed.begin(), backed.end()}, now);
}

}  // namespace orvane::rpc
