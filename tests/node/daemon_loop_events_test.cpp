// What the main loop does with each kind of network event: blocks (stale, tip, orphan and fork
// recovery), transactions, work results and app-miner announcements, block-sync requests, peers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "loop_fakes.h"
#include "node/daemon/app_miner_announcement.h"

namespace orvane::node::testing {
namespace {

using network::NetworkEvent;
using Outcome = LoopBlockResult::Outcome;
using std::chrono::milliseconds;

NetworkEvent block_event(const core::Block& block, std::string peer = {}) {
  return {NetworkEvent::Kind::Block, std::move(peer), block.to_bytes(), 0, {}};
}

NetworkEvent work_result(std::string_view text, std::string peer = {}) {
  return {
      NetworkEvent::Kind::PozResult, std::move(peer), core::Bytes(text.begin(), text.end()), 0, {}};
}

// A node whose peers all proved the P2P token: the only one that hears app-miner announcements.
LoopSettings authenticated() {
  LoopSettings s;
  s.p2p_authenticated = true;
  return s;
}

NetworkEvent sync_request(std::uint64_t start, std::uint64_t count, std::string peer = {}) {
  return {NetworkEvent::Kind::BlockSyncRequest,
          std::move(peer),
          core::to_bytes(network::BlockSyncRequest{start, count}),
          0,
          {}};
}

TEST(MainLoopEvents, BlocksFarBelowTheTipAreDroppedBeforeForkChoice) {
  for (const std::uint64_t h : {1000u, 999u}) {
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 3000);
    rig.network.push(block_event(loop_block(h)));
    rig.pass();
    const bool stale = h == 999;
    EXPECT_EQ(rig.runtime.handled_blocks.size(), stale ? 0u : 1u) << h;
    EXPECT_EQ(rig.log.contains("Ignoring stale block #999 (local 3000) — far below tip"), stale);
    EXPECT_TRUE(rig.loop->state().external_block_seen);
  }
}

TEST(MainLoopEvents, TheTipItselfRaisesNothingButIsStillHandled) {
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 7);
  const core::Block tip = loop_block(7);
  rig.runtime.record.tip_hash = tip.header.hash();
  rig.network.push(block_event(tip));
  rig.pass();
  EXPECT_EQ(rig.runtime.handled_blocks.size(), 1u);
  EXPECT_FALSE(rig.runtime.record.competing_block_seen);
  EXPECT_EQ(rig.loop->state().best_peer_height, 0u);
  EXPECT_TRUE(rig.log.contains("Received block #7 from network"));
}

// What the runtime refused on its own, and bytes that are no transaction, are reported against
// the peer that sent them; what it merely did not use is not.
TEST(MainLoopEvents, RefusedBlocksAndUndecodableTransactionsCostTheirSender) {
  using network::Misbehaviour;
  struct Case {
    std::string name;
    NetworkEvent event;
    LoopBlockResult result;
    std::vector<std::pair<std::string, Misbehaviour>> reported;
  };
  const std::vector<Case> cases = {
      {"a refused block",
       block_event(loop_block(8), "198.51.100.7:30333"),
       LoopBlockResult{Outcome::ignored, 0, true},
       {{"198.51.100.7:30333", Misbehaviour::RefusedBlock}}},
      {"a block that changes nothing",
       block_event(loop_block(8), "198.51.100.7:30333"),
       LoopBlockResult{},
       {}},
      {"an orphan",
       block_event(loop_block(8), "198.51.100.7:30333"),
       LoopBlockResult{Outcome::orphaned, 8},
       {}},
      {"bytes that are no transaction",
       NetworkEvent{
           NetworkEvent::Kind::Transaction, "198.51.100.8:30333", core::Bytes{1, 2, 3}, 0, {}},
       LoopBlockResult{},
       {{"198.51.100.8:30333", Misbehaviour::InvalidTransaction}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 7);
    rig.runtime.on_block = [&](const core::Block&) { return c.result; };
    rig.network.push(c.event);
    rig.pass();
    EXPECT_EQ(rig.network.misbehaviour, c.reported);
  }
}

// What moved the tip or entered the pool counts for its sender when the inbound cap makes room;
// what the node could not use does not, nor what came from no peer.
TEST(MainLoopEvents, UsefulDeliveriesAreCreditedToTheirSender) {
  using network::Delivery;
  const core::Bytes tx_bytes = core::Transaction::make(fixtures::fixed_clock()).to_bytes();
  struct Case {
    std::string name;
    NetworkEvent event;
    LoopBlockResult block_result;
    bool admitted;
    std::vector<std::pair<std::string, Delivery>> credited;
  };
  const std::vector<Case> cases = {
      {"a block that moved the tip",
       block_event(loop_block(8), "198.51.100.7:30333"),
       LoopBlockResult{Outcome::applied, 8},
       false,
       {{"198.51.100.7:30333", Delivery::Block}}},
      {"an orphan",
       block_event(loop_block(8), "198.51.100.7:30333"),
       LoopBlockResult{Outcome::orphaned, 8},
       false,
       {}},
      {"a block that changed nothing",
       block_event(loop_block(8), "198.51.100.7:30333"),
       LoopBlockResult{},
       false,
       {}},
      {"a block of no peer",
       block_event(loop_block(8)),
       LoopBlockResult{Outcome::applied, 8},
       false,
       {}},
      {"a transaction the pool took",
       NetworkEvent{NetworkEvent::Kind::Transaction, "198.51.100.8:30333", tx_bytes, 0, {}},
       LoopBlockResult{},
       true,
       {{"198.51.100.8:30333", Delivery::Transaction}}},
      {"a transaction the pool refused",
       NetworkEvent{NetworkEvent::Kind::Transaction, "198.51.100.8:30333", tx_bytes, 0, {}},
       LoopBlockResult{},
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 7);
    rig.runtime.on_block = [&](const core::Block& b) {
      if (c.block_result.outcome == Outcome::applied) rig.runtime.record.height = b.header.height;
      return c.block_result;
    };
    rig.runtime.mempool_admits = c.admitted;
    rig.network.push(c.event);
    rig.pass();
    EXPECT_EQ(rig.network.deliveries, c.credited);
  }
}

TEST(MainLoopEvents, AnAppliedBlockIsPassedOnAndMovesTheSyncBookkeeping) {
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 7);
  rig.runtime.on_block = [&](const core::Block& b) {
    rig.runtime.record.height = b.header.height;
    return LoopBlockResult{Outcome::applied, 0};
  };
  rig.network.push(block_event(loop_block(8)));
  rig.pass();
  ASSERT_EQ(rig.network.published_blocks.size(), 1u);
  EXPECT_EQ(rig.network.sync_manager.applied_height, 8u);
  EXPECT_TRUE(rig.runtime.record.competing_block_seen);
  EXPECT_EQ(rig.loop->state().best_peer_height, 8u);
}

TEST(MainLoopEvents, OrphansStartTheDownloadFromWhereTheForkCanBeJoined) {
  struct Case {
    std::string name;
    bool chain_synced;
    std::uint64_t tip;
    std::uint64_t applied;
    std::uint64_t orphan;
    std::vector<std::string> lines;  // the last one is absent for the ancient case
  };
  const std::vector<Case> cases = {
      {"nothing restored",
       false,
       0,
       50,
       60,
       {"Missing ancestors: starting sync 0 -> 60", "Started sync: local=0, target=60"}},
      {"ahead",
       true,
       50,
       50,
       60,
       {"Missing ancestors: starting sync 50 -> 60", "Started sync: local=50, target=60"}},
      {"2000 below",
       true,
       3000,
       3000,
       1000,
       {"Peer block #1000 below local 3000 — rewinding for fork recovery",
        "Missing ancestors: starting sync 999 -> 1000", "Started sync: local=999, target=1000"}},
      {"2001 below",
       true,
       2999,
       3000,
       999,
       {"Peer block #999 is ancient history (local 3000) — stale, not a fork",
        "Missing ancestors: starting sync 3000 -> 999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), c.tip);
    rig.runtime.record.chain_synced = c.chain_synced;
    rig.network.sync_manager.applied_height = c.applied;
    rig.runtime.on_block = [](const core::Block& b) {
      return LoopBlockResult{Outcome::orphaned, b.header.height};
    };
    rig.network.push(block_event(loop_block(c.orphan)));
    rig.loop->run_pass();
    for (const auto& line : c.lines) EXPECT_TRUE(rig.log.contains(line)) << line;
    EXPECT_EQ(logged_part(rig.log, "Started sync"), c.name != "2001 below");
  }
  // A download already running is left alone.
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 50);
  rig.network.sync_manager.start_sync(80);
  rig.runtime.on_block = [](const core::Block& b) {
    return LoopBlockResult{Outcome::orphaned, b.header.height};
  };
  rig.network.push(block_event(loop_block(90)));
  rig.loop->run_pass();
  EXPECT_FALSE(rig.log.contains("Missing ancestors: starting sync 50 -> 90"));
  EXPECT_EQ(rig.network.sync_manager.best_height, 90u);
}

// A peer's block raises the height production compares with only once the runtime's checks let
// it into the tree, or when a validator made it; a refused block raises nothing, any other orphan
// only plans the download.
TEST(MainLoopEvents, OnlyABlockThatJoinedTheTreeRaisesThePeersHeight) {
  struct Case {
    std::string name;
    Outcome outcome;
    bool validator_header;
    bool joins;
    std::uint64_t best_peer;
    std::uint64_t planned;     // the download's best height afterwards
    std::uint64_t production;  // the height production measures itself against
  };
  const std::vector<Case> cases = {
      {"refused", Outcome::ignored, false, false, 0, 100, 100},
      {"orphan", Outcome::orphaned, false, false, 0, 150, 100},
      {"validator's orphan", Outcome::orphaned, true, false, 0, 150, 150},
      {"side block", Outcome::ignored, false, true, 150, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 100);
    rig.runtime.record.chain_synced = true;
    const fixtures::TestKey validator = fixtures::test_key(2);
    rig.runtime.record.consensus.set_validators({{validator.address, 1}});
    core::Block block = loop_block(150, 1);
    if (c.validator_header) {
      block.transactions = fixtures::ChainBuilder(validator).next_block(validator).transactions;
      fixtures::seal(block, validator);
    }
    rig.runtime.record.block_tree.emplace(core::Block::genesis());
    if (c.joins) rig.runtime.record.block_tree->insert_block(block);
    rig.runtime.on_block = [&](const core::Block& b) {
      return LoopBlockResult{c.outcome, b.header.height};
    };
    rig.network.push({NetworkEvent::Kind::Block, "10.0.0.9:4000", block.to_bytes(), 0, {}});
    rig.loop->run_pass();
    EXPECT_EQ(rig.loop->state().best_peer_height, c.best_peer);
    EXPECT_EQ(rig.loop->state().backed_height, std::max<std::uint64_t>(100, c.best_peer));
    EXPECT_EQ(rig.network.sync_manager.best_height, c.planned);
    EXPECT_EQ(rig.runtime.record.backed_peer_height, c.production);
    EXPECT_EQ(rig.loop->state().claims_above_tip.contains("10.0.0.9"),
              c.outcome == Outcome::orphaned);
  }
}

// A source whose claims were not borne out stays muted whatever port it comes back from; another
// address is still heard.
TEST(MainLoopEvents, TheMuteFollowsTheSourceAddressNotTheConnection) {
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 200);
  rig.runtime.record.chain_synced = true;
  for (std::uint32_t pass = 0; pass < kClaimProofPasses; ++pass) {
    rig.network.push_height("10.0.0.9:1111", 1'000'000'000);
    rig.pass();
  }
  ASSERT_TRUE(rig.loop->state().muted_claimants.contains("10.0.0.9"));
  EXPECT_EQ(rig.network.sync_manager.best_height, 200u);

  rig.network.push_height("10.0.0.9:2222", 5000);
  rig.network.push(
      {NetworkEvent::Kind::Block, "10.0.0.9:3333", loop_block(400, 2).to_bytes(), 0, {}});
  rig.runtime.on_block = [](const core::Block& b) {
    return LoopBlockResult{Outcome::orphaned, b.header.height};
  };
  rig.pass();
  EXPECT_EQ(rig.network.sync_manager.best_height, 200u);
  EXPECT_TRUE(rig.loop->state().claims_above_tip.empty());

  rig.network.push_height("10.0.0.8:2222", 230);
  rig.pass();
  EXPECT_EQ(rig.network.sync_manager.best_height, 230u);
  EXPECT_EQ(rig.loop->state().claims_above_tip.at("10.0.0.8"), 230u);
}

TEST(MainLoopEvents, TransactionsAndProofsGoToTheRuntime) {
  LoopRig rig(follower_settings());
  const core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
  rig.network.push({NetworkEvent::Kind::Transaction, {}, tx.to_bytes(), 0, {}});
  rig.network.push({NetworkEvent::Kind::Transaction, {}, core::Bytes{1, 2, 3}, 0, {}});
  core::ZelvanceProof proof;
  rig.network.push({NetworkEvent::Kind::PozResult, {}, proof.to_bytes(), 0, {}});
  rig.pass();
  ASSERT_EQ(rig.runtime.mempool_adds.size(), 1u);
  EXPECT_TRUE(rig.log.contains("Received transaction " + tx.hash().to_string() + " from network"));
  EXPECT_EQ(rig.runtime.proofs, 1);
  EXPECT_TRUE(rig.log.contains("Received POZ result from network"));
}

// Thousands of distinct transactions from a peer all reach the runtime, but their lines go
// through the limiter; one that came from no peer (the node's own) is always told.
TEST(MainLoopEvents, APeersTransactionLinesAreLimited) {
  LoopRig rig(follower_settings());
  std::vector<core::Transaction> sent;
  for (std::uint64_t n = 0; n < 40; ++n) {
    core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
    tx.nonce = n;
    rig.network.push({NetworkEvent::Kind::Transaction, "198.51.100.9:30333", tx.to_bytes(), 0, {}});
    sent.push_back(std::move(tx));
  }
  rig.network.push({NetworkEvent::Kind::Transaction, {}, sent.back().to_bytes(), 0, {}});
  rig.pass();
  EXPECT_EQ(rig.runtime.mempool_adds.size(), sent.size() + 1);
  std::size_t told = 0;
  for (const core::Transaction& tx : sent) {
    told += rig.log.count("Received transaction " + tx.hash().to_string() + " from network");
  }
  EXPECT_LE(told, network::kLoggedLinesPerInterval + 1);
  EXPECT_TRUE(
      rig.log.contains("Received transaction " + sent.back().hash().to_string() + " from network"));
}

TEST(MainLoopEvents, AppMinerAnnouncementsParseStrictly) {
  const std::string a = fixtures::account(1).to_string();
  const std::string b = fixtures::account(2).to_string();
  struct Case {
    std::string payload;
    std::size_t noted;
  };
  const std::vector<Case> cases = {
      {"MINERS1:", 0},
      {"MINERS1:[]", 0},
      {"MINERS1: [\"" + a + "\"] ", 1},
      {"MINERS1:[\"" + a + "\"]x", 0},
      {"MINERS1:[\"" + a + "\",1]", 0},
      {"MINERS1:[\"" + a + "\",\"not an address\",\"" + b + "\"]", 2},
      {"xMINERS1:[\"" + a + "\"]", 0},
  };
  for (const Case& c : cases) {
    LoopRig rig(authenticated());
    rig.network.push(work_result(c.payload, "10.0.0.1:30333"));
    rig.pass();
    EXPECT_EQ(rig.runtime.record.rpc->network_miners->get().size(), c.noted) << c.payload;
    EXPECT_EQ(rig.runtime.proofs, 0) << c.payload;
  }
}

TEST(MainLoopEvents, AppMinerAnnouncementsAreCappedPerListAndPerSource) {
  LoopRig rig(authenticated());
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 300; ++i)
    many.push_back(fixtures::account(static_cast<std::uint8_t>(i)).to_string());
  // 300 texts of 256 distinct addresses: the first 256 entries are taken.
  rig.network.push(work_result("MINERS1:" + many.dump(), "peer-a"));
  rig.pass();
  EXPECT_EQ(rig.runtime.record.rpc->network_miners->get().size(), kMaxAnnouncedMiners);
  EXPECT_TRUE(rig.log.contains("Received app-miner announce: 256 miner(s)"));

  // One source: at most 8 announcements a minute, then nothing until the minute is over.
  LoopRig paced(authenticated());
  const auto one = [](int i) {
    return "MINERS1:[\"" + fixtures::account(static_cast<std::uint8_t>(i)).to_string() + "\"]";
  };
  for (int i = 0; i < 10; ++i) paced.network.push(work_result(one(i), "peer-a"));
  paced.network.push(work_result(one(20), "peer-b"));
  paced.pass(milliseconds(60'000));
  EXPECT_EQ(paced.runtime.record.rpc->network_miners->get().size(), 9u);
  paced.network.push(work_result(one(30), "peer-a"));
  paced.pass();
  EXPECT_EQ(paced.runtime.record.rpc->network_miners->get().size(), 10u);
}

// An announcement nobody authenticated names no miner; an authenticated source has one budget
// for its address, however many ports it connects from.
TEST(MainLoopEvents, AppMinerAnnouncementsCountOnlyFromAuthenticatedPeersPerAddress) {
  const auto one = [](int i) {
    return "MINERS1:[\"" + fixtures::account(static_cast<std::uint8_t>(i)).to_string() + "\"]";
  };
  struct Case {
    std::string name;
    bool authenticated;
    std::vector<std::string> peers;  // one announcement from each, naming a new address
    std::size_t noted;
  };
  std::vector<std::string> forty_ports;
  for (int port = 40000; port < 40040; ++port)
    forty_ports.push_back("192.0.2.7:" + std::to_string(port));
  std::vector<std::string> v6_ports = {"[2001:db8::7]:1", "[2001:db8::7]:2", "[2001:db8::7]:3"};
  for (int i = 0; i < 7; ++i) v6_ports.push_back("[2001:db8::7]:" + std::to_string(10 + i));
  const std::vector<Case> cases = {
      {"no token: a named peer", false, {"192.0.2.7:40000"}, 0},
      {"no token: forty connections", false, forty_ports, 0},
      {"token: an unnamed sender", true, {""}, 0},
      {"token: forty ports of one address share its 8 a minute", true, forty_ports,
       kMinerAnnouncementsPerWindow},
      {"token: ten ports of one IPv6 address", true, v6_ports, kMinerAnnouncementsPerWindow},
      {"token: two addresses", true, {"192.0.2.7:1", "192.0.2.8:1"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopSettings settings;
    settings.p2p_authenticated = c.authenticated;
    LoopRig rig(settings);
    for (std::size_t i = 0; i < c.peers.size(); ++i) {
      rig.network.push(work_result(one(static_cast<int>(i)), c.peers[i]));
    }
    rig.pass();
    EXPECT_EQ(rig.runtime.record.rpc->network_miners->get().size(), c.noted);
    EXPECT_EQ(rig.runtime.proofs, 0);
  }
}

TEST(MainLoopEvents, BlockSyncRequestsServeAtMost2000BlocksWithin50MiB) {
  LoopRig rig;
  rig.runtime.stored_height = 6000;
  rig.network.push(sync_request(10, 5000, "127.0.0.1:7001"));
  rig.pass();
  ASSERT_EQ(rig.runtime.range_requests.size(), 1u);
  EXPECT_EQ(rig.runtime.range_requests[0], (std::pair<std::uint64_t, std::uint64_t>{10, 2000}));
  ASSERT_EQ(rig.network.sync_responses.size(), 1u);
  EXPECT_EQ(rig.network.sync_responses[0].blocks.size(), 2000u);
  // The answer goes back to the peer that asked.
  EXPECT_EQ(rig.network.sync_response_peers, std::vector<std::string>{"127.0.0.1:7001"});
  EXPECT_TRUE(rig.log.contains("Responded to block sync request (height 10..2009, 2000 blocks)"));

  // Large blocks: the response stops before the block that would pass 50 MiB.
  LoopRig big;
  big.runtime.stored_height = 6000;
  big.runtime.stored_padding = 40'000;
  big.network.push(sync_request(10, 5000));
  big.pass();
  ASSERT_EQ(big.network.sync_responses.size(), 1u);
  const std::uint64_t size = loop_block(10, 0, 40'000).encoded_size();
  const auto& sent = big.network.sync_responses[0].blocks;
  EXPECT_EQ(sent.size(), 52'428'800 / size);
  std::uint64_t total = 0;
  for (const auto& block : sent) total += block.encoded_size();
  EXPECT_LE(total, 52'428'800u);
  EXPECT_GT(total + size, 52'428'800u);
}

// Each source address has its own budget a second (requests, blocks, bytes): askers do not wait
// on each other, and a port of its own gives a source no more. What a source asks beyond its
// budget waits for the next second, in order, a few requests per source; the rest is dropped.
TEST(MainLoopEvents, BlockSyncRequestsAreBoundedPerSourceAddressEachSecond) {
  LoopRig rig;
  rig.runtime.stored_height = 20'000;
  rig.network.push(sync_request(1, 10, "10.0.0.1:4000"));
  rig.network.push(sync_request(1, 10, "10.0.0.2:4000"));
  rig.pass(milliseconds(0));
  EXPECT_EQ(rig.network.sync_responses.size(), 2u);

  // Eighty requests a second from one address, whichever port; an undecodable one counts too.
  LoopRig many;
  many.runtime.stored_height = 20'000;
  many.network.push(
      {NetworkEvent::Kind::BlockSyncRequest, "10.0.0.1:4000", core::Bytes{1, 2}, 0, {}});
  for (std::size_t i = 0; i < 79 + kDeferredSyncRequestsPerSource + 3; ++i) {
    many.network.push(sync_request(1 + i, 10, i % 2 == 0 ? "10.0.0.1:4000" : "10.0.0.1:4001"));
  }
  many.network.push(sync_request(1, 10, "10.0.0.9:4000"));
  many.pass(milliseconds(999));
  EXPECT_EQ(many.network.sync_responses.size(), 79u + 1u);
  EXPECT_EQ(many.loop->state().deferred_sync_requests.size(), kDeferredSyncRequestsPerSource);
  ASSERT_TRUE(many.loop->next_wake().has_value());
  // Within the same second nothing more is answered, and a newcomer of the source waits behind
  // those already waiting (here: dropped, their room being full).
  many.network.push(sync_request(5000, 10, "10.0.0.1:4000"));
  many.pass(milliseconds(1));
  EXPECT_EQ(many.network.sync_responses.size(), 80u);
  // The next second serves the waiting ones in the order they came: heights 80 to 87.
  many.pass();
  ASSERT_EQ(many.network.sync_responses.size(), 80u + kDeferredSyncRequestsPerSource);
  for (std::size_t i = 0; i < kDeferredSyncRequestsPerSource; ++i) {
    EXPECT_EQ(many.network.sync_responses[80 + i].blocks.front().header.height, 80 + i) << i;
  }
  EXPECT_TRUE(many.loop->state().deferred_sync_requests.empty());
  EXPECT_FALSE(many.loop->next_wake().has_value());

  // 8000 blocks a second: four whole answers of 2000, the fifth a second later.
  LoopRig blocks;
  blocks.runtime.stored_height = 20'000;
  for (int i = 0; i < 5; ++i)
    blocks.network.push(sync_request(1 + 2000 * i, 2000, "10.0.0.1:4000"));
  blocks.pass();
  EXPECT_EQ(blocks.network.sync_responses.size(), 4u);
  blocks.pass();
  EXPECT_EQ(blocks.network.sync_responses.size(), 5u);

  // 64 MiB a second: two answers of nearly 50 MiB, then the third a second later.
  LoopRig bytes;
  bytes.runtime.stored_height = 20'000;
  bytes.runtime.stored_padding = 40'000;
  for (int i = 0; i < 3; ++i) bytes.network.push(sync_request(1, 2000, "10.0.0.1:4000"));
  bytes.pass(milliseconds(10));
  EXPECT_EQ(bytes.network.sync_responses.size(), 2u);
  bytes.pass();
  EXPECT_EQ(bytes.network.sync_responses.size(), 2u) << "still within the same second";
  bytes.pass();
  EXPECT_EQ(bytes.network.sync_responses.size(), 3u);

  // However many sources ask too much, only so many requests wait in all.
  LoopRig crowd;
  crowd.runtime.stored_height = 20'000;
  for (int source = 0; source < 20; ++source) {
    for (int i = 0; i < 80 + 8; ++i) {
      crowd.network.push(sync_request(1, 1, "10.1.0." + std::to_string(source) + ":4000"));
    }
  }
  crowd.pass(milliseconds(0));
  EXPECT_EQ(crowd.loop->state().deferred_sync_requests.size(), kMaxDeferredSyncRequests);
}

TEST(MainLoopEvents, PeersComingAndGoing) {
  LoopRig rig(follower_settings());
  rig.network.push({NetworkEvent::Kind::PeerConnected, "p1", {}, 0, {}});
  rig.network.push_height("p1", 40);
  rig.pass();
  EXPECT_TRUE(rig.log.contains("Peer connected: p1"));
  EXPECT_EQ(rig.runtime.registration_peers, std::vector<std::string>{"p1"});
  EXPECT_EQ(rig.network.sync_manager.peer_heights.at("p1"), 40u);
  rig.network.push({NetworkEvent::Kind::PeerDisconnected, "p1", {}, 0, {}});
  rig.pass();
  EXPECT_TRUE(rig.log.contains("Peer disconnected: p1"));
  EXPECT_TRUE(rig.network.sync_manager.peer_heights.empty());

  rig.runtime.eligibility = {false, "no"};
  rig.network.push({NetworkEvent::Kind::PeerConnected, "p2", {}, 0, {}});
  rig.pass();
  EXPECT_EQ(rig.runtime.registration_peers, std::vector<std::string>{"p1"});
}

// A stranger that connects and leaves again and again costs one message to itself each time and
// a few lines a minute: the registration goes to the newcomer alone, never to every peer, and the
// connection lines go through the limiter.
TEST(MainLoopEvents, ConnectionChurnCostsTheNewcomerAloneAndFewLines) {
  LoopRig rig(follower_settings());
  std::vector<std::string> newcomers;
  for (int n = 0; n < 100; ++n) {
    newcomers.push_back(fmt::format("198.51.100.{}:{}", n % 7, 40000 + n));
    rig.network.push({NetworkEvent::Kind::PeerConnected, newcomers.back(), {}, 0, {}});
    rig.network.push({NetworkEvent::Kind::PeerDisconnected, newcomers.back(), {}, 0, {}});
  }
  rig.pass();
  EXPECT_EQ(rig.runtime.registration_peers, newcomers);
  std::size_t connected = 0, disconnected = 0;
  for (const std::string& peer : newcomers) {
    connected += rig.log.count("Peer connected: " + peer);
    disconnected += rig.log.count("Peer disconnected: " + peer);
  }
  EXPECT_LE(connected, network::kLoggedLinesPerInterval);
  EXPECT_LE(disconnected, network::kLoggedLinesPerInterval);
}

// (A snapshot chunk that does not decode is reported: the snapshot exchange's tests cover it.)
TEST(MainLoopEvents, PayloadsThatDoNotDecodeAreDroppedQuietly) {
  using Kind = NetworkEvent::Kind;
  for (const core::Bytes& junk : {core::Bytes{}, core::Bytes{0xFF}, core::Bytes(64, 0xFF)}) {
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 10);
    for (const Kind kind :
         {Kind::Block, Kind::Transaction, Kind::PozResult, Kind::BlockSyncResponse,
          Kind::SnapshotRequest, Kind::SnapshotResponse}) {
      rig.network.push({kind, "p", junk, 0, {}});
    }
    rig.pass();
    EXPECT_TRUE(rig.runtime.handled_blocks.empty());
    EXPECT_TRUE(rig.runtime.fed_batches.empty());
    EXPECT_TRUE(rig.runtime.mempool_adds.empty());
    EXPECT_EQ(rig.runtime.proofs, 0);
    EXPECT_FALSE(rig.loop->state().external_block_seen);
    EXPECT_TRUE(rig.log.warnings().empty());
  }
}

TEST(MainLoopEvents, BlocksGoToTheRuntimeUnderTheirPeersName) {
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 10);
  rig.network.push({NetworkEvent::Kind::Block, "10.0.0.7:30333", loop_block(11).to_bytes(), 0, {}});
  rig.network.push({NetworkEvent::Kind::Block, {}, loop_block(12).to_bytes(), 0, {}});
  rig.pass();
  EXPECT_EQ(rig.runtime.block_sources,
            (std::vector<std::string>{"10.0.0.7:30333", std::string(kUnnamedBlockSource)}));
  ASSERT_TRUE(rig.runtime.record.rpc->pending_blocks->push(loop_block(13)));
  rig.pass();
  EXPECT_EQ(rig.runtime.block_sources.back(), kRpcBlockSource);
}

TEST(MainLoopEvents, CapKeepsTheLongestPrefixWithin50MiB) {
  const std::uint64_t mib = 1 << 20;
  std::vector<core::Block> blocks = {loop_block(1, 0, 20 * mib), loop_block(2, 0, 20 * mib),
                                     loop_block(3, 0, 20 * mib)};
  std::uint64_t total = 0;
  cap_blocks_by_encoded_size(blocks, total);
  EXPECT_EQ(blocks.size(), 2u);
  EXPECT_EQ(total, 2 * loop_block(1, 0, 20 * mib).encoded_size() +
                       loop_block(3, 0, 20 * mib).encoded_size());

  std::vector<core::Block> one = {loop_block(1, 0, 51 * mib)};
  total = 0;
  cap_blocks_by_encoded_size(one, total);
  EXPECT_TRUE(one.empty());
}

}  // namespace
}  // namespace orvane::node::testing
