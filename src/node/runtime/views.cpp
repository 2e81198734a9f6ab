// g++ 12 warns about the byte comparison std::map inlines for vector keys, reading a length range
// it cannot bound as possibly beyond any object; the comparison is the library's own.
#pragma GCC diagnostic ignored "-Wstringop-overread"

#include "node/runtime/views.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/rules/activity_ledger.h"
#include "core/rules/lock_data.h"
#include "governance/election_weights.h"
#include "rpc/rpc_state.h"
#include "rpc/staking_views.h"

namespace orvane::node {

namespace {

core::u128 sub_floor(core::u128 a, core::u128 b) { return a > b ? a - b : 0; }

core::u128 sum_of(const rpc::TextMap<core::u128>& sums, const std::string& address) {
  const auto found = sums.find(address);
  return found == sums.end() ? 0 : found->second;
}

rpc::RpcUtxo rpc_utxo(const core::UtxoEntry& entry) {
  return rpc::RpcUtxo{core::to_hex(entry.tx_hash.bytes), entry.output_index,
                      core::u128_to_decimal(entry.amount.value)};
}

bool spendable_at(const core::UtxoEntry& entry, std::uint64_t height) {
  if (auto unlock = core::parse_gov_lock(entry.lock_data); unlock && *unlock > height) return false;
  if (core::parse_stake_lock(entry.lock_data)) return false;
  return !core::lock_data_is(entry.lock_data, core::ORVANE_LOCKED_REWARD);
}

}  // namespace

std::uint64_t default_stake_election_unit(std::uint64_t height) {
  return height < kLateStakeElectionUnitHeight ? kEarlyStakeElectionUnit : kLateStakeElectionUnit;
}

std::string coins_text(core::u128 amount) {
  return fmt::format("{:.2f}", static_cast<double>(amount) / 1e18);
}

nlohmann::json activity_rate_object(std::uint64_t holders) {
  const auto rate = static_cast<std::uint64_t>(core::activity_rate(holders));
  const auto cost =
      static_cast<std::uint64_t>(core::activity_unlock_cost(core::kBaseUnitsPerCoin, holders));
  nlohmann::json object = nlohmann::json::object();
  object["holders"] = holders;
  object["rate"] = rate;
  object["rateOrvaPerAp"] = static_cast<double>(rate) / 100.0;
  object["costApPerOrva"] = cost;
  return object;
}

void publish_state_views(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  const rpc::RpcState& rpc = *runtime.rpc;
  rpc.set_tip_hash(runtime.tip_hash);
  if (!runtime.chain_state) return;
  const storage::ChainState& state = *runtime.chain_state;
  rpc.set_gas_burn_records(
      std::vector<storage::GasBurnRecord>(state.gas_burn_records.begin(), state.gas_burn_records.end()));
  if (state.contracts.empty()) {
    rpc.clear_contract_views();
    return;
  }
  rpc::TextMap<core::ContractMeta> metas;
  rpc::TextMap<core::u128> balances;
  for (const auto& [address, meta] : state.contracts) {
    const std::string text = address.to_string();
    metas.emplace(text, meta);
    balances.emplace(text, state.balance(address).value);
  }
  // The rows come in (contract, key) order, so each inner map is filled in its own order and
  // every row goes at its end.
  rpc::ContractStorageView storage;
  for (const auto& [key, value] : state.contract_storage) {
    auto& rows = storage[key.first.to_string()];
    rows.emplace_hint(rows.end(), key.second, value);
  }
  rpc::TextMap<std::vector<core::ContractLog>> logs;
  for (const core::ContractLog& log : state.contract_logs) {
    logs[log.contract.to_string()].push_back(log);
  }
  rpc.set_contract_views(std::move(metas), std::move(storage), std::move(logs), std::move(balances));
}

void publish_stake_ledger(const NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  const governance::StakeLedger& ledger = runtime.stake_ledger;
  runtime.rpc->set_staking_vault(ledger.vault);
  runtime.rpc->set_stake_anchor(ledger.height, ledger.tip, !ledger.dirty && !ledger.tip.is_zero());
}

void publish_rpc_views(NodeRuntime& runtime) {
  const governance::StakingVault& vault = runtime.stake_ledger.vault;
  const governance::Delegations& delegations = runtime.governance.delegations;
  governance::refresh_stake_election_weights(runtime.consensus, vault, delegations);
  if (runtime.chain_state) runtime.chain_state->set_outstanding_forfeits(vault.forfeits_copy());

  std::optional<std::uint64_t> unit_override = runtime.governance.latest_passed_parameter();
  if (unit_override && *unit_override == 0) unit_override.reset();
  runtime.consensus.stake_unit_override = unit_override;
  if (!runtime.rpc) return;
  runtime.rpc->set_stake_election_unit(
      unit_override.value_or(default_stake_election_unit(runtime.height)));

  std::set<core::Address> holders;
  for (const auto& [address, record] : vault.stakes) holders.insert(address);
  for (const auto& [delegator, delegate] : delegations) holders.insert(delegate);
  rpc::TextMap<std::uint64_t> weights;
  for (const core::Address& address : holders) {
    weights.emplace(address.to_string(), runtime.consensus.stake_weight_of(address, runtime.height));
  }
  runtime.rpc->set_election_weights(std::move(weights));
  publish_stake_ledger(runtime);
}

void publish_governance_views(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  const std::vector<governance::OnChainProposal> proposals = runtime.governance.sorted_proposals();
  runtime.rpc->set_proposals_json(rpc::proposal_to_json(proposals));
  rpc::TextMap<std::string> delegations;
  for (const auto& [delegator, delegate] : runtime.governance.delegations) {
    delegations.emplace(delegator.to_string(), delegate.to_string());
  }
  runtime.rpc->delegations->set(std::move(delegations));
}

void refresh_balance_indexes(NodeRuntime& runtime) {
  if (!runtime.rpc || !runtime.chain_state) return;
  const storage::ChainState& state = *runtime.chain_state;
  const std::uint64_t height = state.height;

  rpc::TextMap<std::vector<rpc::RpcUtxo>> spendable;
  for (const auto& [outpoint, entry] : state.utxos) {
    if (entry.spent || !spendable_at(entry, height)) continue;
    spendable[entry.recipient.to_string()].push_back(rpc_utxo(entry));
  }
  runtime.rpc->spendable_utxos->set(std::move(spendable));

  rpc::TextMap<std::vector<rpc::RpcLockedUtxo>> locked;
  for (const auto& [outpoint, entry] : state.utxos) {
    if (entry.spent) continue;
    const auto unlock = core::parse_stake_lock(entry.lock_data);
    if (!unlock) continue;
    rpc::RpcUtxo base = rpc_utxo(entry);
    locked[entry.recipient.to_string()].push_back(rpc::RpcLockedUtxo{
        std::move(base.tx_hash), base.output_index, std::move(base.amount), *unlock, height >= *unlock});
  }
  runtime.rpc->stake_locked_utxos->set(std::move(locked));
}

void refresh_activity_stats(NodeRuntime& runtime) {
  if (!runtime.rpc || !runtime.chain_state) return;
  const storage::ChainState& state = *runtime.chain_state;

  // One pass over the outputs: an output counts in the total and in every locked sum it matches.
  rpc::TextMap<core::u128> total, locked_reward, gov_locked, stake_locked;
  for (const auto& [outpoint, entry] : state.utxos) {
    if (entry.spent) continue;
    const std::string owner = entry.recipient.to_string();
    const core::u128 amount = entry.amount.value;
    total[owner] = core::saturating_add(total[owner], amount);
    if (core::lock_data_is(entry.lock_data, core::ORVANE_LOCKED_REWARD)) {
      locked_reward[owner] = core::saturating_add(locked_reward[owner], amount);
    }
    if (core::is_gov_lock(entry.lock_data)) {
      gov_locked[owner] = core::saturating_add(gov_locked[owner], amount);
    }
    if (core::is_stake_lock(entry.lock_data)) {
      stake_locked[owner] = core::saturating_add(stake_locked[owner], amount);
    }
  }
  const std::uint64_t holders = state.locked_reward_totals();

  rpc::TextMap<std::string> points;
  for (const auto& [address, entry] : state.activity_ledger.entries()) {
    if (entry.points != 0) points.emplace(address.to_string(), core::u128_to_decimal(entry.points));
  }

  rpc::TextMap<std::string> balances, locked_view, gov_view, stake_view;
  for (const auto& [owner, sum] : total) {
    const core::u128 locked = std::min(sum, sum_of(locked_reward, owner));
    const core::u128 gov = sum_of(gov_locked, owner);
    const core::u128 stake = sum_of(stake_locked, owner);
    balances.emplace(owner, coins_text(sub_floor(sub_floor(sub_floor(sum, locked), gov), stake)));
    if (locked != 0) locked_view.emplace(owner, coins_text(locked));
    if (gov != 0) gov_view.emplace(owner, coins_text(gov));
    if (stake != 0) stake_view.emplace(owner, coins_text(stake));
  }

  // Each group is swapped in while all its locks are held, taken in the fixed order (points,
  // statistics; then the four balance views) and released in reverse. RPC readers hold one of
  // these locks at a time, so the nesting cannot deadlock with them.
  const rpc::RpcState& rpc = *runtime.rpc;
  rpc.activity_points->write([&](rpc::TextMap<std::string>& view) {
    view.swap(points);
    rpc.activity_stats->write([&](nlohmann::json& stats) { stats = activity_rate_object(holders); });
  });
  rpc.balances->write([&](rpc::TextMap<std::string>& b) {
    rpc.locked_balances->write([&](rpc::TextMap<std::string>& l) {
      rpc.governance_locked_balances->write([&](rpc::TextMap<std::string>& g) {
        rpc.stake_locked_balances->write([&](rpc::TextMap<std::string>& s) {
          b.swap(balances);
          l.swap(locked_view);
          g.swap(gov_view);
          s.swap(stake_view);
        });
      });
    });
  });
}

}  // namespace orvane::node
