// The views the runtime publishes for the RPC methods, read back from the RPC state: the state
// and contract views, the staking side with its election unit and weights, the governance views,
// the balance indexes and the activity and economy statistics.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "fixtures/values.h"
#include "governance/governance_ledger.h"
#include "governance/rewards_tracker.h"
#include "node/runtime/views.h"
#include "rpc/rpc_state.h"
#include "runtime_fixture.h"
#include "storage/detail/spending.h"
#include "storage/detail/state_journal.h"

namespace orvane::node {
namespace {

using namespace orvane::node::testing;

// Fills a runtime's chain state, stake ledger and governance by hand, calls the publish and
// refresh functions, and reads the result back from the runtime's RPC state. Publication is kept
// apart from set_consensus_inputs, which feeds the consensus engine and the forfeits held in the
// chain state. Output views are checked against written-out values and, in a long random run,
// against a plain walk over the outputs that serves as the reference. Locks are built as bytes but
// placed as text, hence the small converter here.
std::string lock_text(const core::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The chain state and the runtime each keep a height; both are set alike so that a view gives the
// same answer whichever of them it reads.
NodeRuntime runtime_with_state(std::uint64_t height = 0) {
  NodeRuntime runtime = make_runtime();
  runtime.chain_state.emplace();
  runtime.chain_state->height = height;
  runtime.height = height;
  return runtime;
}

// Builds a passed proposal whose parameter value is ready to take effect. The creation height is
// 60 below the settled one, so settled must be at least 60 or the unsigned subtraction wraps; 900
// gives 840.
governance::OnChainProposal parameter_proposal(std::uint8_t fill, std::uint64_t value,
                                               std::uint64_t settled) {
  governance::OnChainProposal p;
  p.id = fixtures::filled_hash(fill);
  p.kind = governance::kKindParameter;
  p.proposer = fixtures::account(fill);
  p.created_height = settled - 60;
  p.status = governance::ProposalStatus::Passed;
  p.settled_height = settled;
  p.execution_data = governance::encode_parameter_change(value);
  return p;
}

TEST(RuntimeViews, WithoutChainStateOnlyTheTipHashIsPublished) {
  NodeRuntime runtime = make_runtime();
  runtime.tip_hash = fixtures::filled_hash(0x7a);
  // Whatever the views held stays: nothing but the tip hash is touched.
  runtime.rpc->balances->set({{"someone", "1.00"}});
  // One made-up entry per view is enough: a size of 1 afterwards shows that the entry was not
  // cleared and that nothing was added.
  runtime.rpc->spendable_utxos->set({{"someone", {}}});
  runtime.rpc->contract_metas->set({{"c", core::ContractMeta{}}});

  publish_state_views(runtime);
  refresh_balance_indexes(runtime);
  refresh_activity_stats(runtime);

  EXPECT_EQ(runtime.rpc->tip_hash->get(), fixtures::filled_hash(0x7a));
  EXPECT_EQ(runtime.rpc->balances->get().size(), 1u);
  EXPECT_EQ(runtime.rpc->spendable_utxos->get().size(), 1u);
  EXPECT_EQ(runtime.rpc->contract_metas->get().size(), 1u);
  // No statistics object was ever set, so the view still holds its initial null.
  EXPECT_TRUE(runtime.rpc->activity_stats->get().is_null());
}

TEST(RuntimeViews, ContractViewsAreKeyedByContractAndClearedWhenNoneIsLeft) {
  NodeRuntime runtime = runtime_with_state(7);
  storage::ChainState& state = *runtime.chain_state;
  const core::Address a = fixtures::contract_at(0xa1);
  const core::Address b = fixtures::contract_at(0xb2);
  core::ContractMeta meta;
  meta.created_height = 3;
  state.contracts[a] = meta;
  state.contracts[b] = core::ContractMeta{};
  // Key 2 goes in before key 1, and the state keys its storage by contract and key together; the
  // view has to regroup this into one map per contract.
  state.contract_storage[{a, core::Bytes{2}}] = core::Bytes{20};
  state.contract_storage[{a, core::Bytes{1}}] = core::Bytes{10};
  // The logs of the two contracts are interleaved, so the checks below show that splitting them by
  // contract keeps their order: b gets data 1 and then 3.
  state.contract_logs.push_back(core::ContractLog{b, {}, core::Bytes{1}, 5});
  state.contract_logs.push_back(core::ContractLog{a, {}, core::Bytes{2}, 6});
  state.contract_logs.push_back(core::ContractLog{b, {}, core::Bytes{3}, 7});
  place_output(state, 0x01, 0, a, 5 * kCoin);
  place_output(state, 0x02, 0, a, 2 * kCoin, core::ORVANE_LOCKED_REWARD);
  state.gas_burn_records.push_back(storage::GasBurnRecord{fixtures::filled_hash(9), {77}, 4});

  publish_state_views(runtime);
  const rpc::RpcState& rpc = *runtime.rpc;
  const auto metas = rpc.contract_metas->get();
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas.at(a.to_string()).created_height, 3u);
  const auto storage = rpc.contract_storage->get();
  // Contract b has no storage and is absent from this view, while the balance view further down
  // does list it, with 0.
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(storage.at(a.to_string()),
            (std::map<core::Bytes, core::Bytes>{{{1}, {10}}, {{2}, {20}}}));
  const auto logs = rpc.contract_logs->get();
  ASSERT_EQ(logs.at(b.to_string()).size(), 2u);
  EXPECT_EQ(logs.at(b.to_string())[0].data, core::Bytes{1});
  EXPECT_EQ(logs.at(b.to_string())[1].data, core::Bytes{3});
  EXPECT_EQ(logs.at(a.to_string()).size(), 1u);
  // The balance a contract sees counts its locked outputs too.
  EXPECT_EQ(rpc.contract_balances->get().at(a.to_string()), 7 * kCoin);
  EXPECT_EQ(rpc.contract_balances->get().at(b.to_string()), 0u);
  // The local variable named storage does not hide the namespace here, because a name before :: is
  // looked up among namespaces, types and templates only.
  EXPECT_EQ(rpc.gas_burn_records->get(),
            std::vector<storage::GasBurnRecord>(state.gas_burn_records.begin(),
                                                state.gas_burn_records.end()));

  // Only the contracts map is emptied; the storage entries, logs and outputs stay in the state.
  // The views must go empty even so, since they list what belongs to an existing contract.
  state.contracts.clear();
  publish_state_views(runtime);
  EXPECT_TRUE(rpc.contract_metas->get().empty());
  EXPECT_TRUE(rpc.contract_storage->get().empty());
  EXPECT_TRUE(rpc.contract_balances->get().empty());
  EXPECT_TRUE(rpc.contract_logs->get().empty());
}

TEST(RuntimeViews, ElectionUnitFollowsHeightUnlessAPassedParameterOverridesIt) {
  const core::Address staker = fixtures::account(0x51);
  struct Case {
    std::uint64_t height;
    std::optional<std::uint64_t> parameter;
    std::uint64_t unit;
    std::uint64_t weight;  // 50,000 coins staked at height 0
  };
  // The weight is the stake divided by the unit, rounded down, plus 1: 50,000 / 10,000 + 1 = 6,
  // with a unit of 100,000 it is 0 + 1 = 1, and with the parameter's 5,000 it is 10 + 1 = 11. The
  // unit changes exactly at height 1,000,000.
  const Case cases[] = {
      {999'999, std::nullopt, 10'000, 6},
      {1'000'000, std::nullopt, 100'000, 1},
      {999'999, 5'000, 5'000, 11},
      // A passed value of 0 is no override at all.
      {999'999, 0, 10'000, 6},
      {1'000'000, 0, 100'000, 1},
  };
  for (const Case& c : cases) {
    NodeRuntime runtime = runtime_with_state(c.height);
    ASSERT_TRUE(runtime.stake_ledger.vault.add_stake(staker, 50'000 * kCoin, 100, 0).has_value());
    if (c.parameter) {
      runtime.governance.proposals[fixtures::filled_hash(1)] =
          parameter_proposal(1, *c.parameter, 200);
    }
    // The engine's inputs are set before publication, the order used wherever a test here needs
    // both; neither call does the other's work.
    set_consensus_inputs(runtime);
    publish_staking_views(runtime);
    EXPECT_EQ(runtime.rpc->stake_election_unit->get(), c.unit) << c.height;
    // A passed 0 must leave the override empty instead of storing 0, so that the unit chosen by
    // height stays in force.
    const bool overridden = c.parameter && *c.parameter != 0;
    EXPECT_EQ(runtime.consensus.stake_unit_override.has_value(), overridden) << c.height;
    EXPECT_EQ(runtime.rpc->election_weights->get(),
              (rpc::TextMap<std::uint64_t>{{staker.to_string(), c.weight}}))
        << c.height;
  }
}

TEST(RuntimeViews, StakingViewsNameStakersAndDelegatesAndCarryTheLedgerPosition) {
  NodeRuntime runtime = runtime_with_state(500);
  const core::Address staker = fixtures::account(0x61);
  const core::Address delegator = fixtures::account(0x62);
  const core::Address delegate = fixtures::account(0x63);
  ASSERT_TRUE(runtime.stake_ledger.vault.add_stake(staker, 20'000 * kCoin, 100, 0).has_value());
  runtime.governance.delegations[delegator] = delegate;
  // The ledger stands at 480 while the chain is at 500, so the check on the anchor shows that the
  // ledger's own position is published and not the chain's height.
  runtime.stake_ledger.height = 480;
  runtime.stake_ledger.tip = fixtures::filled_hash(0x48);
  governance::ForfeitRecord forfeit;
  forfeit.outstanding = 7 * kCoin;
  runtime.stake_ledger.vault.forfeits[delegator] = forfeit;

  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  const rpc::RpcState& rpc = *runtime.rpc;
  // A delegator that neither stakes nor is a delegate has no weight; its delegate has 1.
  EXPECT_EQ(rpc.election_weights->get(),
            (rpc::TextMap<std::uint64_t>{{staker.to_string(), 3}, {delegate.to_string(), 1}}));
  EXPECT_EQ(rpc.staking_vault->get(), runtime.stake_ledger.vault);
  EXPECT_EQ(rpc.stake_anchor->get(),
            (rpc::StakeAnchorView{fixtures::filled_hash(0x48), 480, true}));
  // The forfeit reaches the chain state through set_consensus_inputs; publishing the staking views
  // alone would leave it out.
  EXPECT_EQ(governance::address_amount_lookup(runtime.chain_state->outstanding_forfeits, delegator),
            7 * kCoin);
  // The engine holds the stake in whole coins, not in the smallest unit the vault's amount is
  // given in. The published weight of 3 above is 20,000 / 10,000 + 1.
  EXPECT_EQ(runtime.consensus.stake_weights.at(staker).staked_orvane, 20'000u);

  // Dirty, or never anchored: the position is shown but not as verified.
  runtime.stake_ledger.dirty = true;
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  EXPECT_FALSE(rpc.stake_anchor->get().verified);
  // The dirty flag is taken back first, so only the default tip can be the reason that the
  // position is still unverified.
  runtime.stake_ledger.dirty = false;
  runtime.stake_ledger.tip = core::Hash{};
  set_consensus_inputs(runtime);
  publish_staking_views(runtime);
  EXPECT_FALSE(rpc.stake_anchor->get().verified);
}

// What the next block is judged by does not hang on the RPC state: a runtime without one (a
// replay's) weighs its engine and hands its forfeits to the chain state all the same, and
// publishing the staking views changes neither.
TEST(RuntimeViews, ConsensusInputsAreSetApartFromPublication) {
  const core::Address staker = fixtures::account(0x71);
  const core::Address debtor = fixtures::account(0x72);
  governance::ForfeitRecord forfeit;
  forfeit.outstanding = 3 * kCoin;

  NodeRuntime quiet = runtime_with_state(500);
  // With the RPC state gone, set_consensus_inputs would fail here if it touched a view.
  quiet.rpc.reset();
  ASSERT_TRUE(quiet.stake_ledger.vault.add_stake(staker, 20'000 * kCoin, 100, 0).has_value());
  quiet.stake_ledger.vault.forfeits[debtor] = forfeit;
  set_consensus_inputs(quiet);
  EXPECT_EQ(quiet.consensus.stake_weights.at(staker).staked_orvane, 20'000u);
  EXPECT_EQ(governance::address_amount_lookup(quiet.chain_state->outstanding_forfeits, debtor),
            3 * kCoin);

  NodeRuntime shown = runtime_with_state(500);
  ASSERT_TRUE(shown.stake_ledger.vault.add_stake(staker, 20'000 * kCoin, 100, 0).has_value());
  shown.stake_ledger.vault.forfeits[debtor] = forfeit;
  // Called without set_consensus_inputs on purpose: the empty weights and forfeits below prove
  // that publishing does not fill them as a side effect, although the vault itself is shown.
  publish_staking_views(shown);
  EXPECT_TRUE(shown.consensus.stake_weights.empty());
  EXPECT_TRUE(shown.chain_state->outstanding_forfeits.empty());
  EXPECT_EQ(shown.rpc->staking_vault->get(), shown.stake_ledger.vault);
}

TEST(RuntimeViews, GovernanceViewsListProposalsNewestFirstAndTheDelegations) {
  // No chain state is set up here; the governance views are built without one.
  NodeRuntime runtime = make_runtime();
  runtime.governance.proposals[fixtures::filled_hash(1)] = parameter_proposal(1, 9, 300);
  runtime.governance.proposals[fixtures::filled_hash(2)] = parameter_proposal(2, 9, 900);
  runtime.governance.delegations[fixtures::account(3)] = fixtures::account(4);
  // The entry is gone after publication, so the delegations view is replaced as a whole and not
  // merged with what it held.
  runtime.rpc->delegations->set({{"stale delegator", "stale delegate"}});

  publish_governance_views(runtime);
  const auto proposals = runtime.rpc->proposals->get();
  ASSERT_EQ(proposals.size(), 2u);
  // The creation heights are the settled ones minus 60: 900 gives 840 and comes first, 300 gives
  // 240.
  EXPECT_EQ(proposals[0]["createdHeight"], 840);
  EXPECT_EQ(proposals[1]["createdHeight"], 240);
  EXPECT_EQ(runtime.rpc->delegations->get(),
            (rpc::TextMap<std::string>{
                {fixtures::account(3).to_string(), fixtures::account(4).to_string()}}));
}

TEST(RuntimeViews, BalanceIndexesSortOutputsByTheirLocks) {
  const core::Address owner = fixtures::account(0x71);
  struct Case {
    const char* name;
    core::Bytes lock;
    std::uint64_t height;
    bool spendable;
    std::optional<bool> stake_unlocked;  // none: not in the stake-locked index
  };
  const std::string marker(core::ORVANE_LOCKED_REWARD);
  const std::string marker_and_more = marker + "x";
  // Heights sit right at the locks: a governance lock of 500 holds at 499 and is open at 500. A
  // stake lock stays out of the spendable index even once reached; there only its unlocked flag
  // turns true. The reward marker must match exactly, so one more character makes the output
  // spendable.
  const Case cases[] = {
      {"plain", {}, 10, true, std::nullopt},
      {"governance lock not reached", core::make_gov_lock(500), 499, false, std::nullopt},
      {"governance lock reached", core::make_gov_lock(500), 500, true, std::nullopt},
      {"stake lock before its height", core::make_stake_lock(300), 299, false, false},
      {"stake lock after its height", core::make_stake_lock(300), 300, false, true},
      {"locked reward", core::Bytes(marker.begin(), marker.end()), 10, false, std::nullopt},
      {"locked reward marker and more", core::Bytes(marker_and_more.begin(), marker_and_more.end()),
       10, true, std::nullopt},
      {"treasury marker",
       core::Bytes(core::ORVANE_GOVERNANCE.begin(), core::ORVANE_GOVERNANCE.end()), 10, true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    NodeRuntime runtime = runtime_with_state(c.height);
    place_output(*runtime.chain_state, 0x33, 2, owner, 4 * kCoin, lock_text(c.lock));
    // A spent output is never listed, whatever its lock.
    const auto spent = place_output(*runtime.chain_state, 0x34, 0, owner, kCoin, lock_text(c.lock));
    runtime.chain_state->utxos.at(spent).spent = true;

    refresh_balance_indexes(runtime);
    const auto spendable = runtime.rpc->spendable_utxos->get();
    // The hash is byte 0x33 repeated 32 times, which is 64 digits of 3 in hex. The amount is 4
    // coins in the smallest unit, of which a coin has 10^18.
    const rpc::RpcUtxo expected{std::string(64, '3'), 2, "4000000000000000000"};
    if (c.spendable) {
      EXPECT_EQ(spendable, (rpc::TextMap<rpc::RpcUtxoList>{{owner.to_string(), {expected}}}))
          << c.name;
    } else {
      EXPECT_TRUE(spendable.empty()) << c.name;
    }
    const auto locked = runtime.rpc->stake_locked_utxos->get();
    if (c.stake_unlocked) {
      // A size of 1 also shows that the spent output with the same lock was left out.
      ASSERT_EQ(locked.size(), 1u) << c.name;
      EXPECT_EQ(
          locked.at(owner.to_string()),
          (rpc::RpcLockedUtxoList{{expected.tx_hash, 2, expected.amount, 300, *c.stake_unlocked}}))
          << c.name;
    } else {
      EXPECT_TRUE(locked.empty()) << c.name;
    }
  }
}

// The six output views as a walk over every output builds them: what the views published after
// each block before they followed the changed outputs only, kept here as the measure of the
// views that follow changes.
struct WalkedViews {
  rpc::TextMap<rpc::RpcUtxoList> spendable;
  rpc::TextMap<rpc::RpcLockedUtxoList> stake_locked;
  // An owner with an unspent output has an entry in balances even when nothing is left free, shown
  // as 0.00. The three locked maps leave out owners whose sum is zero.
  rpc::TextMap<std::string> balances, locked, gov_locked, stake_locked_coins;
};

// Works in two passes: the first sorts the unspent outputs into the record lists and sums them per
// owner and lock kind, the second turns the sums into text. It reads only the state and remembers
// nothing between calls, so it cannot miss a change.
WalkedViews walk_outputs(const storage::ChainState& state) {
  const auto record = [](const core::UtxoEntry& e) {
    return rpc::RpcUtxo{core::to_hex(e.tx_hash.bytes), e.output_index,
                        core::u128_to_decimal(e.amount.value)};
  };
  const std::uint64_t h = state.height;
  WalkedViews views;
  rpc::TextMap<core::u128> total, reward, gov, stake;
  for (const auto& [key, e] : state.utxos) {
    if (e.spent) continue;
    const std::string owner = e.recipient.to_string();
    const auto gov_unlock = core::parse_gov_lock(e.lock_data);
    const auto stake_unlock = core::parse_stake_lock(e.lock_data);
    const bool marker = core::lock_data_is(e.lock_data, core::ORVANE_LOCKED_REWARD);
    // Only a governance lock opens by height here: with unlock height 500 the output is held at
    // 499 and listed at 500. A stake lock or the reward marker keeps the output out at any height.
    if (!(gov_unlock && *gov_unlock > h) && !stake_unlock && !marker) {
      views.spendable[owner].insert(record(e));
    }
    if (stake_unlock) {
      const rpc::RpcUtxo base = record(e);
      views.stake_locked[owner].insert(
          {base.tx_hash, base.output_index, base.amount, *stake_unlock, h >= *stake_unlock});
    }
    total[owner] = core::saturating_add(total[owner], e.amount.value);
    if (marker) reward[owner] = core::saturating_add(reward[owner], e.amount.value);
    // Counted whether or not the lock's height has been reached. An output with a reached
    // governance lock is therefore listed as spendable while its coins stay out of the owner's
    // balance.
    if (gov_unlock) gov[owner] = core::saturating_add(gov[owner], e.amount.value);
    if (stake_unlock) stake[owner] = core::saturating_add(stake[owner], e.amount.value);
  }
  for (const auto& [owner, sum] : total) {
    const core::u128 l = std::min(sum, reward[owner]);
    const core::u128 g = gov[owner];
    const core::u128 s = stake[owner];
    const auto floor_sub = [](core::u128 a, core::u128 b) { return a > b ? a - b : 0; };
    // What remains after the three locked sums. An owner with 10 free coins, 3 in locked rewards
    // and 2 under a stake lock has a total of 15, and 15 - 3 - 0 - 2 gives 10. The helper stops at
    // 0, since unsigned values would wrap.
    views.balances[owner] = coins_text(floor_sub(floor_sub(floor_sub(sum, l), g), s));
    if (l != 0) views.locked[owner] = coins_text(l);
    if (g != 0) views.gov_locked[owner] = coins_text(g);
    if (s != 0) views.stake_locked_coins[owner] = coins_text(s);
  }
  return views;
}

// Compares the published views with a fresh walk. The caller must have run refresh_activity_stats
// since the last change, or the views are rightly behind the state.
void expect_views_as_walked(const NodeRuntime& runtime, const std::string& step) {
  const WalkedViews walked = walk_outputs(*runtime.chain_state);
  const rpc::RpcState& rpc = *runtime.rpc;
  EXPECT_EQ(rpc.spendable_utxos->get(), walked.spendable) << step;
  EXPECT_EQ(rpc.stake_locked_utxos->get(), walked.stake_locked) << step;
  EXPECT_EQ(rpc.balances->get(), walked.balances) << step;
  EXPECT_EQ(rpc.locked_balances->get(), walked.locked) << step;
  EXPECT_EQ(rpc.governance_locked_balances->get(), walked.gov_locked) << step;
  EXPECT_EQ(rpc.stake_locked_balances->get(), walked.stake_locked_coins) << step;
  // This figure is compared with the chain state's own, not with the walk, so it does not prove
  // that the chain state counts correctly.
  EXPECT_EQ(rpc.activity_stats->get()["holders"], runtime.chain_state->locked_reward_totals())
      << step;
  rpc::TextMap<std::string> points;
  for (const auto& [address, entry] : runtime.chain_state->activity_ledger.entries()) {
    // Ledger entries with no points are left out of the view, so they must not be expected.
    if (entry.points != 0) points.emplace(address.to_string(), core::u128_to_decimal(entry.points));
  }
  EXPECT_EQ(rpc.activity_points->get(), points) << step;
}

// Outputs created, replaced, spent and removed the ways blocks and their undo change them, the
// height moving both ways across lock heights, activity points credited, spent, taken back and
// refunded, and now and then a change of the whole map, the whole ledger or the whole state:
// after every refresh the views are what a walk over all outputs and ledger entries gives.
TEST(RuntimeViews, OutputViewsFollowEveryChangeAsAWalkWouldBuildThem) {
  NodeRuntime runtime = runtime_with_state(100);
  // The seed is fixed, so a failing step comes back on the next run of the same build. The
  // argument of pick must not be 0, as it is used as a divisor.
  std::mt19937 random(57);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::string marker(core::ORVANE_LOCKED_REWARD);
  // Lock heights run from 5 below the given height to 4 above it, so outputs start on both sides
  // of their lock. Two of the six draws fall through to no lock. The height must be at least 5,
  // which the clamp to 50 further down ensures.
  const auto lock_for = [&](std::uint64_t height) -> std::string {
    switch (pick(6)) {
      case 0: return marker;  // NOLINT(performance-no-automatic-move): a capture, never moved
      case 1: return lock_text(core::make_gov_lock(height - 5 + pick(10)));
      case 2: return lock_text(core::make_stake_lock(height - 5 + pick(10)));
      case 3: return marker + "x";  // not the marker: spendable
      default: return {};
    }
  };
  // Needs at least one output, or pick would divide by 0. The key is returned as a copy, so it
  // stays valid when the caller changes or erases the entry.
  const auto some_output = [&](const storage::ChainState& state) {
    auto it = state.utxos.begin();
    std::advance(it, pick(static_cast<std::uint32_t>(state.utxos.size())));
    return it->first;
  };

  for (int step = 0; step < 400; ++step) {
    storage::ChainState& state = *runtime.chain_state;
    // Between one and six changes pile up before a refresh, so an output can be created, replaced
    // and removed without the views having seen the steps between.
    for (int change = 0, changes = 1 + pick(6); change < changes; ++change) {
      // Of ten draws four create an output, three spend one, two remove one and one moves the
      // height. An empty map forces a creation, because spending and removing need an output to
      // pick.
      const std::uint32_t what = state.utxos.empty() ? 0 : pick(10);
      if (what <= 3) {
        // Large locked rewards, so owners cross the holder line both ways.
        const core::u128 amount = (1 + pick(3)) * 1'000 * kCoin + pick(100) * kCoin / 100;
        // Forty hashes times three indexes make only 120 possible keys, so placements often land
        // on an existing output and replace it. Amounts start at 1,000, 2,000 or 3,000 coins: one
        // large locked reward passes the 2,100-coin holder line alone, while smaller ones need
        // company.
        place_output(state, static_cast<std::uint8_t>(pick(40)), pick(3),
                     fixtures::account(1 + pick(6)), amount, lock_for(state.height));
      } else if (what <= 6) {
        const storage::OutPoint key = some_output(state);
        storage::detail::mark_output_spent(state, key.first, key.second);
      } else if (what <= 8) {
        const auto it = state.utxos.find(some_output(state));
        // The change is recorded before the erase, while the pointer to the old entry is still
        // valid. Erasing straight from the map tells the views nothing by itself.
        storage::detail::journal_output(state, it->first, &it->second);
        state.utxos.erase(it);
      } else {
        // Moves the height by -6 to +6, as blocks and their undo would, so locks open and close
        // again although no output changed. The clamp also keeps the subtractions in this test
        // from wrapping.
        state.height = std::clamp<std::uint64_t>(state.height - 6 + pick(13), 50, 150);
      }
    }
    for (int change = 0, changes = pick(4); change < changes; ++change) {
      const core::Address who = fixtures::account(1 + pick(6));
      // Only two neighbouring days occur, in either order, and the addresses are the six that own
      // outputs.
      const std::uint64_t day = 3 + pick(2);
      switch (pick(4)) {
        case 0: state.activity_ledger.credit(who, pick(3) * 40, day); break;
        case 1: state.activity_ledger.take_back_credit(who, pick(50)); break;
        case 2: state.activity_ledger.refund_points(who, pick(30)); break;
        // The result is ignored because success does not matter: the views are compared with
        // whatever the ledger holds afterwards.
        default: (void)state.activity_ledger.unlock(who, (1 + pick(3)) * kCoin / 10, 0, day); break;
      }
    }
    // These three replacements come at steps 17, 25 and 33 of every 50. Those are odd steps, so
    // the activity refresh alone has to notice that the map, the ledger or the state was swapped
    // as a whole.
    if (step % 50 == 17) state.replace_utxos(state.unspent_utxos());
    if (step % 50 == 25)
      state.set_activity_ledger(core::ActivityLedger(state.activity_ledger.entries()));
    if (step % 50 == 33) runtime.chain_state = state.clone();
    // Even steps run both refreshes, odd steps only the second, yet the check covers every output
    // view each time. So refresh_activity_stats must bring the spendable and stake-locked lists up
    // to date by itself, and an earlier refresh_balance_indexes must not use up changes the
    // balances still need.
    if (step % 2 == 0) {
      refresh_balance_indexes(runtime);
      refresh_activity_stats(runtime);
    } else {
      refresh_activity_stats(runtime);
    }
    expect_views_as_walked(runtime, "step " + std::to_string(step));
    // A view that has gone wrong would most likely fail in later steps too, so the run ends at the
    // first bad one and its step number stands out.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RuntimeViews, ActivityRateObjectFallsByTenthsPerHundredHolders) {
  struct Case {
    std::uint64_t holders;
    std::uint64_t rate;
    std::uint64_t cost;
  };
  // The rate is 100 times 0.9 for each full hundred of holders, rounded down only at the end and
  // never below 1: 350 holders give 72.9, so 72, and 1,000 give 34.87, so 34; rounding after each
  // hundred would give 32. The cost is 100 divided by the rate, rounded up: 100 / 34 gives 3.
  const Case cases[] = {{0, 100, 1},   {99, 100, 1},  {100, 90, 2},   {350, 72, 2},
                        {1000, 34, 3}, {3700, 2, 50}, {3800, 1, 100}, {UINT64_MAX, 1, 100}};
  for (const Case& c : cases) {
    const nlohmann::json object = activity_rate_object(c.holders);
    // Comparing the dumped text also fixes how the numbers are written, which comparing JSON
    // values would let pass.
    EXPECT_EQ(object.dump(),
              nlohmann::json({{"costApPerOrva", c.cost},
                              {"holders", c.holders},
                              {"rate", c.rate},
                              {"rateOrvaPerAp", static_cast<double>(c.rate) / 100.0}})
                  .dump())
        << c.holders;
  }
  EXPECT_EQ(activity_rate_object(100)["rateOrvaPerAp"].get<double>(), 0.9);
}

TEST(RuntimeViews, CoinsTextHasTwoRoundedDecimals) {
  EXPECT_EQ(coins_text(0), "0.00");
  EXPECT_EQ(coins_text(kCoin + kCoin / 2), "1.50");
  // 0.004 coins round down to 0.00 and 0.006 round up to 0.01, so the text is rounded and not cut
  // off. Dividing before multiplying loses nothing, as a coin is 10^18 units.
  EXPECT_EQ(coins_text(kCoin / 1000 * 4), "0.00");
  EXPECT_EQ(coins_text(kCoin / 1000 * 6), "0.01");
  EXPECT_EQ(coins_text(2'100 * kCoin), "2100.00");
}

TEST(RuntimeViews, ActivityStatsSplitEveryBalanceByItsLocks) {
  NodeRuntime runtime = runtime_with_state(1000);
  storage::ChainState& state = *runtime.chain_state;
  const std::string marker(core::ORVANE_LOCKED_REWARD);
  const core::Address mixed = fixtures::account(0x81);
  const core::Address voter = fixtures::account(0x82);
  const core::Address just_short = fixtures::account(0x83);
  const core::Address holder = fixtures::account(0x84);
  const core::Address active = fixtures::account(0x85);
  const core::Address idle = fixtures::account(0x86);

  place_output(state, 0x10, 0, mixed, 10 * kCoin);
  place_output(state, 0x10, 1, mixed, 3 * kCoin, marker);
  // The lock height of 5000 is far above the chain's 1000, so these 2 coins are still held.
  place_output(state, 0x10, 2, mixed, 2 * kCoin, lock_text(core::make_stake_lock(5000)));
  // Governance-locked coins stay out of the spendable balance even after the lock's height.
  place_output(state, 0x11, 0, voter, 10 * kCoin, lock_text(core::make_gov_lock(500)));
  // One hundredth of a coin below the holder line, while the next address sits exactly on it;
  // together they show that 2,100 itself counts.
  place_output(state, 0x12, 0, just_short, 2'100 * kCoin - kCoin / 100, marker);
  place_output(state, 0x13, 0, holder, 2'100 * kCoin, marker);
  const auto gone = place_output(state, 0x14, 0, idle, 50 * kCoin);
  // This was the address's only output, so it must vanish from the balances instead of showing
  // 0.00.
  state.utxos.at(gone).spent = true;
  state.activity_ledger.credit(active, 1234, 1);
  state.activity_ledger.credit(idle, 0, 1);

  refresh_activity_stats(runtime);
  const rpc::RpcState& rpc = *runtime.rpc;
  // The first address owns 15 coins, of which 3 and 2 are locked, leaving 10.00. Owners whose
  // coins are entirely locked still appear, with 0.00.
  EXPECT_EQ(rpc.balances->get(), (rpc::TextMap<std::string>{{mixed.to_string(), "10.00"},
                                                            {voter.to_string(), "0.00"},
                                                            {just_short.to_string(), "0.00"},
                                                            {holder.to_string(), "0.00"}}));
  EXPECT_EQ(rpc.locked_balances->get(),
            (rpc::TextMap<std::string>{{mixed.to_string(), "3.00"},
                                       {just_short.to_string(), "2099.99"},
                                       {holder.to_string(), "2100.00"}}));
  EXPECT_EQ(rpc.governance_locked_balances->get(),
            (rpc::TextMap<std::string>{{voter.to_string(), "10.00"}}));
  EXPECT_EQ(rpc.stake_locked_balances->get(),
            (rpc::TextMap<std::string>{{mixed.to_string(), "2.00"}}));
  // Points only: an address with no outputs appears here alone; a zero balance not at all.
  EXPECT_EQ(rpc.activity_points->get(), (rpc::TextMap<std::string>{{active.to_string(), "1234"}}));
  // One holder: 2,099.99 coins of locked rewards is not enough.
  EXPECT_EQ(rpc.activity_stats->get()["holders"], 1);
  // A single holder is short of the first full hundred, so the rate has not fallen yet.
  EXPECT_EQ(rpc.activity_stats->get()["rate"], 100);

  // A second refresh replaces every view whole.
  state.utxos.clear();
  // The ledger is emptied together with the outputs, because the points view is built from the
  // ledger and would otherwise keep its entry.
  state.activity_ledger = core::ActivityLedger{};
  refresh_activity_stats(runtime);
  EXPECT_TRUE(rpc.balances->get().empty());
  EXPECT_TRUE(rpc.locked_balances->get().empty());
  EXPECT_TRUE(rpc.activity_points->get().empty());
  EXPECT_EQ(rpc.activity_stats->get()["holders"], 0);
}

}  // namespace
}  // namespace orvane::node
