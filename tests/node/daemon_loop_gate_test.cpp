// The mining gate pass by pass: the seed start-up buffer and bootstrap stagger, the pause rules,
// eligibility, the production call, and a peer that claims a height it cannot back.
#include <gtest/gtest.h>

#include <functional>

#include "loop_fakes.h"

namespace orvane::node::testing {
namespace {

using network::NetworkEvent;
using std::chrono::milliseconds;

core::Address miner_with_prefix(std::array<std::uint8_t, 4> prefix) {
  core::AddressPayload payload{};
  std::copy(prefix.begin(), prefix.end(), payload.begin());
  return core::Address::account_from_payload(payload);
}

LoopSettings seed_settings() {
  LoopSettings s;
  s.mine = true;
  return s;
}

TEST(MainLoopGate, SeedWaitsOutItsBufferAndItsStaggerFromTheMinerAddress) {
  struct Case {
    std::array<std::uint8_t, 4> prefix;
    std::uint64_t peers;
    milliseconds age;
    std::string line;  // empty: the node produced
  };
  const std::string buffer = "[MINE] Paused: seed startup buffer (60s)";
  const auto election = [](int s) {
    return "[MINE] Paused: bootstrap leader election (stagger " + std::to_string(s) +
           "s, awaiting turn)";
  };
  const std::vector<Case> cases = {
      {{0x05, 0, 0, 0}, 1, milliseconds(0), buffer},
      {{0x05, 0, 0, 0}, 1, milliseconds(59'900), buffer},
      {{0x05, 0, 0, 0}, 0, milliseconds(30'000), buffer},
      {{0x05, 0, 0, 0}, 1, milliseconds(60'000), election(5)},
      {{0x05, 0, 0, 0}, 1, milliseconds(64'900), election(5)},
      {{0x05, 0, 0, 0}, 1, milliseconds(65'000), ""},
      {{0x2D, 0x01, 0, 0}, 1, milliseconds(80'999), election(21)},  // 301 mod 40
      {{0x2D, 0x01, 0, 0}, 1, milliseconds(81'000), ""},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 1, milliseconds(70'000), election(15)},  // 4294967295 mod 40
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0, milliseconds(60'000), ""},            // no peers: no stagger
  };
  for (const Case& c : cases) {
    LoopRig rig(seed_settings(), true, miner_with_prefix(c.prefix), 0);
    rig.network.peers = c.peers;
    rig.clock.advance(c.age);
    rig.pass();
    SCOPED_TRACE(std::to_string(c.prefix[0]) + " at " + std::to_string(c.age.count()));
    if (c.line.empty()) {
      EXPECT_EQ(rig.runtime.production_steps, 1);
      // Once at info is enough: the production step logs the block; the loop adds its reason below.
      EXPECT_TRUE(rig.log.contains(spdlog::level::debug, "Block #1 produced | mining: bootstrap"));
      EXPECT_FALSE(rig.log.contains(spdlog::level::info, "Block #1 produced | mining: bootstrap"));
      EXPECT_TRUE(rig.runtime.record.bootstrap_turn);
      EXPECT_EQ(rig.network.sync_manager.applied_height, 1u);
    } else {
      EXPECT_TRUE(rig.log.contains(c.line));
      EXPECT_EQ(rig.runtime.production_steps, 0);
      EXPECT_FALSE(rig.runtime.record.bootstrap_turn);
    }
    EXPECT_EQ(rig.runtime.record.has_peers, c.peers != 0);
  }
}

// A follower at height 100 with a peer, past the start-up windows unless a case says otherwise.
TEST(MainLoopGate, FollowerPausesWhileBehindOrNotYetSettled) {
  struct Case {
    std::string name;
    std::function<void(LoopRig&)> setup;
    std::string line;  // empty: produced
  };
  const std::vector<Case> cases = {
      {"level", [](LoopRig&) {}, ""},
      {"ten behind", [](LoopRig& r) { r.loop->state().best_peer_height = 110; }, ""},
      {"eleven behind", [](LoopRig& r) { r.loop->state().best_peer_height = 111; },
       "[MINE] Paused: behind the network"},
      {"syncing",
       [](LoopRig& r) {
         r.network.sync_manager.start_sync(105);
         r.loop->state().last_block_request = r.clock.now();
         r.loop->state().sync_progress_in_pass = true;  // the last pass's batch moved the tip
       },
       "[MINE] Paused: behind the network"},
      // Heights that only peers state plan the download; they never pause production.
      {"stated far ahead", [](LoopRig& r) { r.network.sync_manager.best_height = 1'000'000; }, ""},
      {"syncing on a stated height",
       [](LoopRig& r) {
         r.network.sync_manager.start_sync(105);
         r.loop->state().last_block_request = r.clock.now();
       },
       ""},
      {"no foreign block in the grace",
       [](LoopRig& r) {
         r.loop->state().external_block_seen = false;
         r.loop->state().started_at = r.clock.now() - std::chrono::seconds(119);
       },
       "[MINE] Paused: behind the network"},
      {"http peer ahead",
       [](LoopRig& r) { r.cells.http_peer_height->with([](auto& h) { h = 111; }); },
       "[MINE] Paused: behind http-sync peer"},
      {"bootnode not followed yet",
       [](LoopRig& r) {
         r.runtime.record.chain_synced = false;
         r.loop->state().started_at = r.clock.now() - std::chrono::seconds(119);
       },
       "[MINE] Paused: syncing with bootnode"},
      {"not eligible",
       [](LoopRig& r) {
         r.runtime.eligibility = {false, "need 5s stable after catch-up to mine"};
       },
       "Mining deferred: need 5s stable after catch-up to mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(follower_settings(true), true, fixtures::account(0x42), 100,
                {"http://127.0.0.1:8545"});
    rig.network.peers = 1;
    rig.runtime.record.chain_synced = true;
    rig.loop->state().external_block_seen = true;
    rig.loop->state().started_at = rig.clock.now() - std::chrono::seconds(300);
    c.setup(rig);
    rig.loop->run_pass();
    EXPECT_TRUE(rig.log.contains("[MINE] Checking eligibility at height 100"));
    if (c.line.empty()) {
      EXPECT_EQ(rig.runtime.production_steps, 1);
      EXPECT_TRUE(rig.log.contains("Block #101 produced | mining: bootstrap"));
    } else {
      EXPECT_TRUE(rig.log.contains(c.line));
      EXPECT_EQ(rig.runtime.production_steps, 0);
    }
  }
}

TEST(MainLoopGate, WithoutMiningOrAppMinersTheGateStaysSilent) {
  LoopRig rig;
  for (int i = 0; i < 20; ++i) rig.pass();
  EXPECT_FALSE(rig.log.contains("[MINE] Checking eligibility at height 0"));
  EXPECT_EQ(rig.runtime.production_steps, 0);

  // An app miner registered on the node opens the gate without --mine.
  rig.runtime.record.rpc->active_miners->set(
      {{fixtures::account(3).to_string(), fixtures::kFixedNow}});
  rig.pass();
  EXPECT_TRUE(rig.log.contains("[MINE] Checking eligibility at height 0"));
}

// A peer keeps saying it is at height 10^9 and never delivers a block. The node produces on
// every pass while the peer keeps talking, discards the claim once the download has not borne it
// out, and deletes nothing.
TEST(MainLoopGate, AHeightClaimWithoutBlocksNeitherStopsProductionForLongNorDeletesTheChain) {
  LoopRig rig(follower_settings(true), true, fixtures::account(0x42), 200);
  rig.network.peers = 1;
  rig.runtime.record.chain_synced = true;
  rig.loop->state().external_block_seen = true;
  rig.runtime.raise_height_on_produce = false;  // the tip stays put: the self-heal rule is tempted
  std::vector<int> producing;
  for (int pass = 1; pass <= 90; ++pass) {
    rig.network.push_height("liar", 1'000'000'000);
    const int before = rig.runtime.production_steps;
    rig.pass();
    if (rig.runtime.production_steps > before) producing.push_back(pass);
  }
  ASSERT_FALSE(producing.empty());
  EXPECT_EQ(producing.front(), 1);
  EXPECT_EQ(producing.size(), 90u);
  EXPECT_EQ(rig.runtime.resets, 0);
  EXPECT_EQ(rig.runtime.record.height, 200u);
  EXPECT_EQ(rig.log.count("[MINE] Paused: behind the network"), 0u);
  EXPECT_TRUE(rig.log.contains(
      "Peer heights up to 1000000000 not borne out by any block for 12 passes (local 200) — "
      "discarding the claims"));
  EXPECT_LE(rig.loop->state().best_peer_height, 200u);

  // Another peer that states a height it can back is still heard.
  rig.network.push_height("honest", 230);
  rig.pass();
  EXPECT_EQ(rig.network.sync_manager.best_height, 230u);
  EXPECT_TRUE(rig.network.sync_manager.syncing());
}

// The same through block-sync responses: the peer's stated chain height is its claim, and the
// blocks and sources go to the runtime under the peer's name.
TEST(MainLoopGate, ASyncResponseHeightWithoutBlocksIsDiscardedForItsPeer) {
  LoopRig rig(follower_settings(true), true, fixtures::account(0x42), 200);
  rig.network.peers = 1;
  rig.runtime.record.chain_synced = true;
  rig.loop->state().external_block_seen = true;
  rig.runtime.raise_height_on_produce = false;
  rig.runtime.on_batch = [](const std::vector<core::Block>&) { return false; };
  const auto response = [](std::uint64_t total) {
    return NetworkEvent{NetworkEvent::Kind::BlockSyncResponse,
                        "liar",
                        core::to_bytes(network::BlockSyncResponse{{loop_block(150)}, total}),
                        0,
                        {}};
  };
  rig.network.push_height("liar", 5000);
  for (std::uint32_t pass = 1; pass <= kClaimProofPasses + 5; ++pass) {
    rig.network.push(response(1'000'000'000));
    rig.pass();
  }
  EXPECT_EQ(rig.runtime.production_steps, static_cast<int>(kClaimProofPasses) + 5);
  EXPECT_EQ(rig.runtime.block_sources.front(), "liar");
  EXPECT_TRUE(rig.loop->state().muted_claimants.contains("liar"));
  EXPECT_LE(rig.loop->state().best_peer_height, 200u);
  EXPECT_EQ(rig.runtime.resets, 0);
}

}  // namespace
}  // namespace orvane::node::testing
