// The main loop's pass: the order-independent duties on their timers, the RPC block intake, the
// bound on events handled per pass, and a pass without a network.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "loop_fakes.h"

namespace orvane::node::testing {
namespace {

using network::NetworkEvent;

TEST(MainLoopDuties, FifteenSecondDutyAndHeightAnnouncementFollowTheirClocks) {
  LoopRig rig;
  // Peers pay whom the announcement names: the registration made without the operator's token
  // (account 8) is not named.
  rig.runtime.record.rpc->active_miners->set(
      {{fixtures::account(7).to_string(), fixtures::kFixedNow},
       {fixtures::account(8).to_string(), fixtures::kFixedNow}});
  rig.runtime.record.rpc->backed_miners->set(
      {{fixtures::account(7).to_string(), fixtures::kFixedNow}});
  std::vector<int> lease_passes, height_passes, miner_passes;
  for (int pass = 1; pass <= 13; ++pass) {
    const int leases = rig.runtime.lease_renewals;
    const std::size_t heights = rig.network.published_heights.size();
    const std::size_t announcements = rig.network.poz_results.size();
    rig.pass();
    if (rig.runtime.lease_renewals > leases) lease_passes.push_back(pass);
    if (rig.network.published_heights.size() > heights) height_passes.push_back(pass);
    if (rig.network.poz_results.size() > announcements) miner_passes.push_back(pass);
  }
  EXPECT_EQ(lease_passes, (std::vector<int>{1, 4, 7, 10, 13}));
  EXPECT_EQ(miner_passes, (std::vector<int>{1, 4, 7, 10, 13}));
  EXPECT_EQ(height_passes, (std::vector<int>{1, 7, 13}));
  const std::string expected = "MINERS1:[\"" + fixtures::account(7).to_string() + "\"]";
  EXPECT_EQ(
      std::string(rig.network.poz_results.front().begin(), rig.network.poz_results.front().end()),
      expected);
  // The per-pass duties run on every pass.
  EXPECT_EQ(rig.network.redials, 13);
  EXPECT_EQ(rig.runtime.rpc_drains, 13);
  EXPECT_EQ(rig.runtime.day_guard_writes, 13);
  EXPECT_EQ(rig.runtime.task_pool_upkeeps, 13);
  EXPECT_EQ(rig.runtime.balance_refreshes, 13);
  EXPECT_EQ(rig.runtime.binding_writes, 13);
}

TEST(MainLoopDuties, LeaseUpkeepWaitsForEligibilityAndTheProductionGate) {
  struct Case {
    bool eligible;
    std::uint64_t gate;
    int renewals;
  };
  for (const Case c : {Case{true, 11, 1}, Case{true, 12, 0}, Case{false, 0, 0}}) {
    LoopRig rig({}, true, fixtures::account(0x42), 10);
    rig.runtime.eligibility = {c.eligible, "test"};
    rig.runtime.record.production_gate_height = c.gate;
    rig.pass();
    EXPECT_EQ(rig.runtime.lease_renewals, c.renewals) << c.gate << " " << c.eligible;
  }
}

TEST(MainLoopDuties, EventsBeyondThePassBoundWaitForTheNextPass) {
  LoopRig rig;
  for (std::size_t i = 0; i < kMaxEventsPerPass + 10; ++i) rig.network.push_height("p", 1);
  rig.pass();
  EXPECT_EQ(rig.network.events.size(), 10u);
  // The duties still ran in the flooded pass.
  EXPECT_EQ(rig.network.published_heights.size(), 1u);
  EXPECT_EQ(rig.runtime.task_pool_upkeeps, 1);
  rig.pass();
  EXPECT_TRUE(rig.network.events.empty());
}

TEST(MainLoopDuties, RpcBlocksAreAnnouncedOnlyWhenTheyMoveTheTip) {
  struct Case {
    std::vector<std::uint64_t> heights;
    bool moves;
    std::vector<std::uint64_t> announced;
  };
  for (const Case& c :
       {Case{{11, 12}, true, {11, 12}}, Case{{9, 10, 11}, true, {11}}, Case{{9, 10}, false, {}}}) {
    LoopRig rig({}, true, fixtures::account(0x42), 10);
    rig.runtime.on_batch = [&](const std::vector<core::Block>& blocks) {
      if (!c.moves) return false;
      rig.runtime.record.height = blocks.back().header.height;
      return true;
    };
    for (auto h : c.heights)
      ASSERT_TRUE(rig.runtime.record.rpc->pending_blocks->push(loop_block(h)));
    rig.pass();
    std::vector<std::uint64_t> announced;
    for (const auto& b : rig.network.published_blocks) announced.push_back(b.header.height);
    EXPECT_EQ(announced, c.announced);
    EXPECT_TRUE(rig.loop->state().external_block_seen);
    EXPECT_EQ(rig.runtime.record.chain_synced, c.moves);
    EXPECT_EQ(rig.runtime.record.rpc->chain_height->get(), c.moves ? c.heights.back() : 0u);
  }
}

TEST(MainLoopDuties, WithoutANetworkThePassRunsEveryLocalDuty) {
  LoopSettings settings;
  settings.mine = true;
  settings.p2p_enabled = false;
  LoopRig rig(settings, false, fixtures::account(0x42), 40);
  rig.pass();
  EXPECT_TRUE(rig.runtime.record.bootstrap_mode);
  EXPECT_EQ(rig.runtime.rpc_drains, 1);
  EXPECT_EQ(rig.runtime.lease_renewals, 1);
  EXPECT_EQ(rig.runtime.record.blocks_behind, 0u);
  // A seed node without peers is caught up on its first pass, whatever its height.
  EXPECT_EQ(rig.runtime.record.caught_up_at, fixtures::kFixedNow);
  EXPECT_TRUE(rig.log.contains("[MINE] Paused: seed startup buffer (60s)"));
  for (int i = 0; i < 12; ++i) rig.pass();
  EXPECT_GT(rig.runtime.production_steps, 0);
  EXPECT_TRUE(rig.network.published_heights.empty());
}

// A store that refused a write is asked again on every pass, also while the mining gate keeps the
// node from its production step (a node paused in its start-up buffer here), and no more once it
// takes writes again.
TEST(MainLoopDuties, AFailedStoreIsRetriedOnEveryPassUntilItTakesWrites) {
  LoopSettings settings;
  settings.mine = true;
  settings.p2p_enabled = false;
  LoopRig rig(settings, false, fixtures::account(0x42), 40);
  rig.runtime.record.store_fault = "Block #41: Storage error: Put error: IO error: No space left";
  for (int i = 0; i < 3; ++i) rig.pass();
  EXPECT_EQ(rig.runtime.production_steps, 0);
  EXPECT_EQ(rig.runtime.store_retries, 3);
  rig.runtime.store_mends = true;
  rig.pass();
  EXPECT_EQ(rig.runtime.store_retries, 4);
  EXPECT_TRUE(rig.runtime.record.store_healthy());
  rig.pass();
  EXPECT_EQ(rig.runtime.store_retries, 4);
}

}  // namespace
}  // namespace orvane::node::testing
