// The views the runtime publishes into the RPC state. RPC methods never touch the runtime: they
// read these, each replaced or changed under its own lock, so a reader sees a view either before
// or after a refresh, never half of one (two different views may be one refresh apart).
//
// Everything here runs on the runtime's thread and logs nothing.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/records/amount.h"
#include "node/runtime/node_runtime.h"

namespace orvane::node {

// The stake election unit without a governance override: whole coins per weight step.
inline constexpr std::uint64_t kEarlyStakeElectionUnit = 10'000;
inline constexpr std::uint64_t kLateStakeElectionUnit = 100'000;
inline constexpr std::uint64_t kLateStakeElectionUnitHeight = 1'000'000;

std::uint64_t default_stake_election_unit(std::uint64_t height);

// The tip hash, the gas-burn records and the four contract views (metadata, storage, balances,
// logs by contract address text). Without a chain state only the tip hash.
void publish_state_views(NodeRuntime& runtime);

// What the next block is judged by that the ledgers give, set after every block on every path:
// the engine's stake weights rebuilt from the vault and the delegations with the election unit
// (weigh_leaders), and the vault's forfeits handed to the chain state.
void set_consensus_inputs(NodeRuntime& runtime);
// What set_consensus_inputs writes into `engine`: its stake weights from the stake ledger's vault
// and the governance ledger's delegations, and the election unit that ledger's passed proposals
// set.
void weigh_leaders(consensus::ConsensusEngine& engine, const governance::StakeLedger& stake_ledger,
                   const governance::GovernanceLedger& governance);

// The staking views, as the engine weighs them (after set_consensus_inputs): the election unit
// (the latest passed parameter proposal's value when it is not 0, else the height's default), the
// election weight of every staker and every delegate, and publish_stake_ledger.
void publish_staking_views(const NodeRuntime& runtime);

// The mempool's transactions as the lookup by hash tells them pending, at the runtime's height.
// Nothing without RPC state.
void publish_pending_transactions(const NodeRuntime& runtime);

// The chain height, the registered validators and the banned ones (none).
void publish_tip(const NodeRuntime& runtime);

// A copy of the staking vault and the stake anchor (ledger height and tip, verified when the
// ledger is not dirty and its tip is set).
void publish_stake_ledger(const NodeRuntime& runtime);

// The proposals as JSON, newest first, and the delegations (delegator text -> delegate text).
void publish_governance_views(NodeRuntime& runtime);

// The output views: the spendable outputs of every address (neither stake-locked, nor locked
// rewards, nor under a governance lock not yet reached), the stake-locked ones with whether their
// unlock height is reached, and each address's balance split into spendable, locked-reward,
// governance-locked and stake-locked coins. Both refreshes below bring all of them to the chain
// state; they follow the outputs the state noted as changed since the last refresh (and the
// outputs whose lock height the chain height passed, either way), so a block costs what it
// touched, not the size of the output map. They are built whole from the map on the first
// refresh, after a change of the whole map, and when the chain state or the RPC state is another
// object than the one they were built from (a reorganisation's or a restore's new state).
// Nothing without a chain state. The six output views are written by these refreshes alone: they
// keep where each address's rows stand in them, so a block's changes reach the rows without a
// search through the views of every address.
void refresh_balance_indexes(NodeRuntime& runtime);

// The output views as refresh_balance_indexes brings them, then each address's activity points
// and the network's activity unlock rate object. Nothing without a chain state.
void refresh_activity_stats(NodeRuntime& runtime);

// An amount of base units as coins with two decimals ("1.50", "0.00"), as the balance views show
// them; through a double, as those views always have.
std::string coins_text(core::u128 amount);

// {"costApPerOrva", "holders", "rate", "rateOrvaPerAp"} for a count of locked-reward holders.
nlohmann::json activity_rate_object(std::uint64_t holders);

}  // namespace orvane::node
