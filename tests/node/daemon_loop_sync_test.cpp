// Block sync supervision pass by pass: the start of a download, the stall and the silent-peer
// re-request, the batches kept in flight, the forced full re-sync of a forked chain, self-heal, and the
// catch-up stamp.
#include <algorithm>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "loop_fakes.h"

namespace orvane::node::testing {
namespace {

using network::NetworkEvent;
using std::chrono::milliseconds;

NetworkEvent sync_response(std::vector<core::Block> blocks, std::uint64_t total_height) {
  return {NetworkEvent::Kind::BlockSyncResponse,
          {},
          core::to_bytes(network::BlockSyncResponse{std::move(blocks), total_height}),
          0,
          {}};
}

std::vector<core::Block> blocks_between(std::uint64_t from, std::uint64_t to,
                                        std::uint8_t salt = 0) {
  std::vector<core::Block> out;
  for (std::uint64_t h = from; h <= to; ++h) out.push_back(loop_block(h, salt));
  return out;
}

// The passes (1-based) on which a line containing `text` was logged.
struct PassLog {
  std::vector<int> passes;
  void note(int pass, const fixtures::LogCapture& log, std::size_t before,
            const std::string& text) {
    const auto lines = log.texts();
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) {
        passes.push_back(pass);
        return;
      }
    }
  }
};

TEST(MainLoopSync, SilentPeerStallsOnTheThirdPassAndIsAskedAgainEveryTenSeconds) {
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 10);
  rig.runtime.record.chain_synced = true;
  rig.network.push_height("p", 12);
  PassLog asks, stalls, rerequests;
  for (int pass = 1; pass <= 7; ++pass) {
    const std::size_t before = rig.log.texts().size();
    rig.pass();
    asks.note(pass, rig.log, before, "Requesting blocks 11..12");
    stalls.note(pass, rig.log, before, "Block sync stalled at height 10 (target 12)");
    rerequests.note(pass, rig.log, before,
                    "No sync response in 10 s — re-requesting blocks 11..12");
  }
  EXPECT_TRUE(rig.log.contains("Chain sync needed: 2 block(s) behind (local 10, remote 12)"));
  // The download asks in the pass that starts it, not after the ten seconds of silence.
  EXPECT_EQ(asks.passes, (std::vector<int>{1}));
  EXPECT_EQ(stalls.passes, (std::vector<int>{3, 6}));
  EXPECT_EQ(rerequests.passes, (std::vector<int>{3, 5, 7}));
  ASSERT_EQ(rig.network.block_requests.size(), 4u);
  for (const auto& request : rig.network.block_requests) {
    EXPECT_EQ(request, (network::BlockSyncRequest{11, 2}));
  }
}

// A download asks for several batches at once and for the next one as soon as an answer lands,
// so it goes at the pace of the answers; with large blocks fewer batches are in flight, so the
// answers on their way stay within their byte bound.
TEST(MainLoopSync, ADownloadKeepsBatchesInFlightAndAsksOnAsEachLands) {
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 10);
  rig.runtime.record.chain_synced = true;
  rig.runtime.on_batch = [&](const std::vector<core::Block>& blocks) {
    const bool extends = blocks.front().header.height == rig.runtime.record.height + 1;
    if (extends) rig.runtime.record.height = blocks.back().header.height;
    return extends;
  };
  rig.network.push_height("p", 1000);
  rig.pass(milliseconds(0));
  const std::vector<network::BlockSyncRequest> first_window = {
      {11, 100}, {111, 100}, {211, 100}, {311, 100}};
  EXPECT_EQ(rig.network.block_requests, first_window);

  // An answer that moves the tip asks for the next batch at once, between passes.
  rig.network.push(sync_response(blocks_between(11, 110), 1000));
  rig.loop->handle_arrivals();
  EXPECT_EQ(rig.runtime.record.height, 110u);
  ASSERT_EQ(rig.network.block_requests.size(), 5u);
  EXPECT_EQ(rig.network.block_requests.back(), (network::BlockSyncRequest{411, 100}));
  // One that moves nothing leaves the window full: nothing more is asked.
  rig.network.push(sync_response(blocks_between(11, 110), 1000));
  rig.loop->handle_arrivals();
  EXPECT_EQ(rig.network.block_requests.size(), 5u);
  // The rest of the window lands one answer after another, each asking on.
  for (std::uint64_t from = 111; from <= 311; from += 100) {
    rig.network.push(sync_response(blocks_between(from, from + 99), 1000));
    rig.loop->handle_arrivals();
  }
  EXPECT_EQ(rig.runtime.record.height, 410u);
  ASSERT_EQ(rig.network.block_requests.size(), 8u);
  EXPECT_EQ(rig.network.block_requests.back(), (network::BlockSyncRequest{711, 100}));

  // Blocks of a megabyte: 50 a request, and one request's answer fills the bytes in flight.
  LoopRig big(follower_settings(), true, fixtures::account(0x42), 10);
  big.network.sync_manager.avg_block_size = 1'000'000.0;
  big.network.push_height("p", 1000);
  big.pass();
  EXPECT_EQ(big.network.block_requests, (std::vector<network::BlockSyncRequest>{{11, 50}}));
}

// An answer a connection decoded goes to the runtime as it is, its bytes gone; one that came as
// bytes alone is decoded here. Both feed the same blocks and move the download the same way.
TEST(MainLoopSync, AnAnswerDecodedOnArrivalFeedsTheSameBlocksAsItsBytes) {
  const std::vector<core::Block> blocks = blocks_between(11, 20);
  NetworkEvent decoded{
      NetworkEvent::Kind::BlockSyncResponse, {}, {}, 0, network::BlockSyncResponse{blocks, 1000}};
  for (const NetworkEvent& event : {sync_response(blocks, 1000), decoded}) {
    SCOPED_TRACE(event.sync_response ? "decoded" : "bytes");
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 10);
    rig.network.push_height("p", 1000);
    rig.pass(milliseconds(0));
    rig.network.push(event);
    rig.loop->handle_arrivals();
    ASSERT_EQ(rig.runtime.fed_batches.size(), 1u);
    EXPECT_EQ(rig.runtime.fed_batches[0], blocks);
    EXPECT_EQ(rig.loop->state().claims_above_tip.at(""), 1000u);
  }
}

TEST(MainLoopSync, StaleResponsesAreNotFedButStillReachTheBookkeeping) {
  struct Case {
    std::uint64_t first;
    bool fed;
  };
  for (const Case c : {Case{2011, true}, Case{2012, false}}) {
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 10);
    rig.network.push(sync_response(blocks_between(c.first, c.first + 1), 5000));
    rig.pass();
    EXPECT_EQ(rig.runtime.fed_batches.size(), c.fed ? 1u : 0u) << c.first;
    EXPECT_EQ(rig.log.contains("Discarding stale block sync response starting at height " +
                               std::to_string(c.first) + " (current 10)"),
              !c.fed);
    // The stated chain height is its sender's claim, not a height production compares with.
    EXPECT_EQ(rig.loop->state().claims_above_tip.at(""), 5000u);
    EXPECT_EQ(rig.loop->state().best_peer_height, 0u);
  }
  // An empty response is logged and not fed.
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 10);
  rig.network.push(sync_response({}, 11));
  rig.pass();
  EXPECT_TRUE(rig.runtime.fed_batches.empty());
  EXPECT_TRUE(rig.log.contains("Received block sync response: 0 blocks, peer height=11"));
}

// The peer's answer to the node's latest block request: its blocks of that range, up to its tip.
void answer_last_request(LoopRig& rig, std::uint64_t peer_tip, std::uint8_t salt) {
  if (rig.network.block_requests.empty()) return;
  const network::BlockSyncRequest& asked = rig.network.block_requests.back();
  const std::uint64_t last = std::min(peer_tip, asked.start_height + asked.count - 1);
  rig.network.push(sync_response(blocks_between(asked.start_height, last, salt), peer_tip));
}

// A peer on another chain from block 1 on answers every request, and none of its blocks joins
// the local chain at 50: the node searches below its tip, twice as far each time, down to block
// 1. Its forced re-sync then fires after five more passes of batches that join nothing, but
// keeps the stored chain: blocks that join nothing back nothing, and anyone can send those.
TEST(MainLoopSync, APeerChainThatJoinsNothingIsSearchedToBlockOneAndNeverReplacesTheChain) {
  struct Case {
    bool orphans;  // false: the batches are duplicates
    std::vector<int> fork_passes;
  };
  for (const Case& c : {Case{true, {11}}, Case{false, {}}}) {
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 50);
    rig.runtime.record.chain_synced = true;
    if (!c.orphans) {
      rig.runtime.on_batch = [&](const std::vector<core::Block>&) {
        rig.runtime.record.empty_batches = 0;
        return false;
      };
    }
    rig.network.push_height("p", 60);
    rig.network.push(sync_response(blocks_between(51, 60, 9), 60));
    PassLog forks, restarts;
    for (int pass = 1; pass <= 16; ++pass) {
      const std::size_t before = rig.log.texts().size();
      rig.pass();
      forks.note(pass, rig.log, before, "Local chain forked from network (stuck at 50, remote 60");
      restarts.note(
          pass, rig.log, before,
          "Sync marked complete but only applied to 50 (remote 60) — restarting bulk sync");
      answer_last_request(rig, 60, 9);
    }
    EXPECT_EQ(forks.passes, c.fork_passes);
    EXPECT_EQ(rig.runtime.resets, 0);
    EXPECT_EQ(rig.runtime.record.height, 50u);
    std::vector<std::uint64_t> starts;
    for (const auto& request : rig.network.block_requests) starts.push_back(request.start_height);
    if (c.orphans) {
      EXPECT_TRUE(rig.log.contains(
          "Peers' blocks from #51 do not join the local chain (tip 50); requesting from #50 to "
          "find the fork"));
      EXPECT_TRUE(rig.log.contains(
          "Peers' blocks join no block within 1000 below the tip at 50; giving up the fork search"));
      // One block below, then twice as far each time down to block 1; then from the tip again.
      ASSERT_GE(starts.size(), 8u);
      EXPECT_EQ(std::vector<std::uint64_t>(starts.begin(), starts.begin() + 8),
                (std::vector<std::uint64_t>{50, 48, 44, 36, 20, 1, 51, 51}));
      EXPECT_EQ(std::vector<int>(restarts.passes.begin(), restarts.passes.begin() + 4),
                (std::vector<int>{7, 8, 9, 10}));
      EXPECT_TRUE(rig.log.contains(
          "Full re-sync keeps the stored chain at 50: no checked block above it was received"));
    } else {
      EXPECT_FALSE(logged_part(rig.log, "to find the fork"));
      EXPECT_TRUE(std::all_of(starts.begin(), starts.end(), [](auto s) { return s == 51u; }));
    }
  }
}

// The node holds its own block at 225; the peers' chain forks below it, k blocks down, and goes
// on to 231. Every block above the fork waits for a parent the node lacks, until a request starts
// at or below the fork: then the batch joins, fork choice takes the longer chain, and the search
// ends without any reset.
TEST(MainLoopSync, BlocksThatDoNotJoinMakeTheNodeAskFromBelowItsTipUntilTheyDo) {
  struct Case {
    std::uint64_t fork;  // the highest block both chains share
    std::vector<std::uint64_t> starts;
  };
  const std::vector<Case> cases = {
      {224, {226, 225}},
      {222, {226, 225, 223}},
      {200, {226, 225, 223, 219, 211, 195}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fork);
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), 225);
    rig.runtime.record.chain_synced = true;
    rig.runtime.on_batch = [&](const std::vector<core::Block>& blocks) {
      if (blocks.front().header.height > c.fork + 1) {
        ++rig.runtime.record.empty_batches;
        return false;
      }
      rig.runtime.record.height = blocks.back().header.height;
      rig.runtime.record.empty_batches = 0;
      return true;
    };
    rig.network.push_height("p", 231);
    for (int pass = 0; pass < 12 && rig.runtime.record.height != 231; ++pass) {
      rig.pass();
      answer_last_request(rig, 231, 4);
    }
    std::vector<std::uint64_t> starts;
    for (const auto& request : rig.network.block_requests) starts.push_back(request.start_height);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(rig.runtime.record.height, 231u);
    EXPECT_EQ(rig.runtime.resets, 0);
    EXPECT_EQ(rig.loop->state().fork_probe_from, 0u);
    // Level with the peers: nothing more is asked for.
    rig.pass();
    EXPECT_EQ(rig.network.block_requests.size(), c.starts.size());
    EXPECT_FALSE(logged_part(rig.log, "forcing full re-sync"));
  }
}

// A peer whose chain shares only genesis with the node's: its blocks above the tip are orphans,
// and the search must reach block 1 before the claim they serve expires (kClaimProofPasses).
// A live peer answers within milliseconds, between passes: each step asks at once, not after the
// ten seconds of silence. A slow peer answers a pass late: a deep search then outlasts the claim
// window, and goes on because every step is the download bearing the claim out.
TEST(MainLoopSync, AForkAtGenesisIsFoundBeforeThePeersClaimExpires) {
  struct Case {
    const char* name;
    std::uint64_t tip;
    bool answers_at_once;
    std::size_t searched;  // requests until the one from block 1
  };
  const std::vector<Case> cases = {
      {"live peer, 99 deep", 99, true, 8},
      {"slow peer, 999 deep", 999, false, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t peer_tip = c.tip + 11;
    LoopRig rig(follower_settings(), true, fixtures::account(0x42), c.tip);
    rig.runtime.record.chain_synced = true;
    // The peer's blocks join once a batch reaches down to block 1; after that, its chain is the
    // node's and each batch from the tip extends it.
    bool joined = false;
    rig.runtime.on_batch = [&](const std::vector<core::Block>& blocks) {
      const std::uint64_t first = blocks.front().header.height;
      if (first > (joined ? rig.runtime.record.height + 1 : 1)) {
        ++rig.runtime.record.empty_batches;
        return false;
      }
      joined = true;
      rig.runtime.record.height = blocks.back().header.height;
      rig.runtime.record.empty_batches = 0;
      return true;
    };
    rig.network.push_height("p", peer_tip);
    int passes = 0;
    for (; passes < 60 && rig.runtime.record.height != peer_tip; ++passes) {
      rig.pass();
      if (!c.answers_at_once) {
        answer_last_request(rig, peer_tip, 7);
        continue;
      }
      std::size_t answered = 0;
      for (int round = 0; round < 40 && answered < rig.network.block_requests.size(); ++round) {
        answered = rig.network.block_requests.size();
        answer_last_request(rig, peer_tip, 7);
        rig.clock.advance(milliseconds(3));
        rig.loop->handle_arrivals();
      }
    }
    EXPECT_EQ(rig.runtime.record.height, peer_tip);
    EXPECT_FALSE(logged_part(rig.log, "discarding the claims"));
    EXPECT_FALSE(logged_part(rig.log, "giving up the fork search"));
    EXPECT_EQ(rig.runtime.resets, 0);
    std::vector<std::uint64_t> starts;
    for (const auto& request : rig.network.block_requests) starts.push_back(request.start_height);
    ASSERT_GE(starts.size(), c.searched);
    EXPECT_EQ(starts[c.searched - 1], 1u);
    if (c.answers_at_once) {
      EXPECT_LE(passes, 2);
    }
  }
}

// Self-heal replaces the chain only for a block above the tip that joined the tree (here a side
// block the runtime could not reorganise onto); a stated height or an orphan never does.
TEST(MainLoopSync, SelfHealNeedsABlockAboveTheTipThatJoinedTheTree) {
  struct Case {
    std::string name;
    std::optional<LoopBlockResult::Outcome> outcome;  // none: no block is delivered
    bool joins;
    bool heals;
  };
  const std::vector<Case> cases = {
      {"height alone", std::nullopt, false, false},
      {"orphan", LoopBlockResult::Outcome::orphaned, false, false},
      {"side block", LoopBlockResult::Outcome::ignored, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopSettings settings = follower_settings();
    settings.resync_threshold = 0;
    LoopRig rig(settings, true, fixtures::account(0x42), 50);
    rig.runtime.record.chain_synced = true;
    rig.network.push_height("p", 60);
    const core::Block block = loop_block(60, 3);
    if (c.outcome) {
      rig.runtime.record.block_tree.emplace(core::Block::genesis());
      if (c.joins) rig.runtime.record.block_tree->insert_block(block);
      rig.runtime.on_block = [&](const core::Block& b) {
        return LoopBlockResult{*c.outcome, b.header.height};
      };
      rig.network.push({NetworkEvent::Kind::Block, {}, block.to_bytes(), 0, {}});
    }
    for (int pass = 0; pass < 4; ++pass) rig.pass();
    EXPECT_EQ(rig.log.contains(
                  "Self-heal: tip stuck at #50 while peers are at 60 for 1 ticks — falling back to "
                  "full replay (no snapshot re-import)"),
              c.heals);
    EXPECT_EQ(rig.runtime.resets, c.heals ? 1 : 0);
    if (!c.joins) {
      EXPECT_EQ(rig.loop->state().best_peer_height, 0u);
    }
    // The reset lowers what backed it: the new chain must be backed afresh.
    EXPECT_EQ(rig.loop->state().backed_height, c.heals ? 0u : 50u);
  }
}

TEST(MainLoopSync, TwoTriggersInOnePassResetTheChainOnce) {
  LoopSettings settings = follower_settings();
  settings.resync_threshold = 0;
  LoopRig rig(settings, true, fixtures::account(0x42), 50);
  rig.runtime.record.chain_synced = true;
  rig.runtime.record.empty_batches = 2;
  rig.runtime.record.block_tree.emplace(core::Block::genesis());
  rig.runtime.record.block_tree->insert_block(loop_block(60, 3));
  rig.runtime.on_block = [](const core::Block& b) {
    return LoopBlockResult{LoopBlockResult::Outcome::ignored, b.header.height};
  };
  rig.network.push_height("p", 60);
  rig.network.push({NetworkEvent::Kind::Block, {}, loop_block(60, 3).to_bytes(), 0, {}});
  rig.pass();
  rig.pass();
  EXPECT_TRUE(rig.log.contains(
      "Sync not advancing (applied height 50 unchanged for 1 ticks, 2 empty batches) — forcing "
      "full re-sync"));
  EXPECT_TRUE(logged_part(rig.log, "Self-heal: tip stuck at #50"));
  EXPECT_EQ(rig.runtime.resets, 1);
  EXPECT_EQ(rig.runtime.record.empty_batches, 0u);
  EXPECT_EQ(rig.network.sync_manager.cursor, 0u);
}

TEST(MainLoopSync, ACursorFarAheadOfTheTipIsPulledBackBeforeTheReRequest) {
  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 50);
  auto& sync = rig.network.sync_manager;
  sync.start_sync(500);
  sync.cursor = 71;
  rig.loop->state().last_block_request = rig.clock.now() - std::chrono::seconds(10);
  rig.pass();
  EXPECT_TRUE(rig.log.contains(
      "Request cursor 71 drifted ahead of applied height 50 — re-anchoring from tip"));
  ASSERT_EQ(rig.network.block_requests.size(), 1u);
  EXPECT_EQ(rig.network.block_requests[0].start_height, 51u);

  // 20 ahead is not a drift.
  LoopRig level(follower_settings(), true, fixtures::account(0x42), 50);
  level.network.sync_manager.start_sync(500);
  level.network.sync_manager.cursor = 70;
  level.loop->state().last_block_request = level.clock.now() - std::chrono::seconds(10);
  level.pass();
  EXPECT_FALSE(logged_part(level.log, "drifted ahead"));
}

// The post-catch-up cooldown starts again only for blocks: a download whose batches keep moving
// the tip for three passes; a peer's stated height alone leaves the stamp as it is.
TEST(MainLoopSync, CatchUpStampIsLostWhileADownloadMovesAndRenewedByABulkCatchUp) {
  LoopRig claimed(follower_settings(), true, fixtures::account(0x42), 100);
  claimed.runtime.record.chain_synced = true;
  claimed.runtime.record.caught_up_at = 1;
  claimed.network.peers = 1;
  for (int pass = 0; pass < 6; ++pass) {
    claimed.network.push_height("p", 125);
    claimed.pass();
  }
  EXPECT_EQ(claimed.runtime.record.caught_up_at, 1u);
  EXPECT_EQ(claimed.runtime.record.blocks_behind, 0u);

  LoopRig rig(follower_settings(), true, fixtures::account(0x42), 100);
  rig.runtime.record.chain_synced = true;
  rig.runtime.record.caught_up_at = 1;
  rig.network.peers = 1;
  rig.network.push_height("p", 125);
  rig.runtime.on_batch = [&](const std::vector<core::Block>& blocks) {
    rig.runtime.record.height = blocks.front().header.height;
    return true;
  };
  std::uint64_t delivered = 100;
  const auto deliver = [&] {
    ++delivered;
    rig.network.push(sync_response({loop_block(delivered)}, 125));
  };
  rig.pass();
  deliver();
  rig.pass();
  deliver();
  rig.pass();
  EXPECT_EQ(rig.runtime.record.caught_up_at, 1u);
  deliver();
  rig.pass();
  EXPECT_EQ(rig.runtime.record.caught_up_at, 0u);

  // The download is still running when a gossiped block brings the tip to its target.
  ASSERT_TRUE(rig.network.sync_manager.syncing());
  rig.runtime.on_block = [&](const core::Block& b) {
    rig.runtime.record.height = b.header.height;
    return LoopBlockResult{LoopBlockResult::Outcome::applied, 0};
  };
  rig.network.push({NetworkEvent::Kind::Block, {}, loop_block(125).to_bytes(), 0, {}});
  const std::uint64_t now = rig.clock.unix_now();
  rig.pass();
  EXPECT_TRUE(rig.log.contains("Bulk sync caught up to height 125; resuming live sync"));
  EXPECT_EQ(rig.runtime.record.caught_up_at, now);
  EXPECT_EQ(rig.runtime.record.blocks_behind, 0u);
}

// The catch-up line states a height the tip has reached and the peer height it was measured
// against, which the tip is at or above: blocks of a peer that joined the tree above the tip
// neither appear as the peer's figure of a bulk catch-up nor of a seed that lost its peers.
TEST(MainLoopSync, CaughtUpLineNamesOnlyAPeerHeightTheTipHasReached) {
  const std::string prefix = "Caught up to network chain (height ";
  // The figures of the first catch-up line, "N >= peer M".
  const auto caught_up_figures = [&](const fixtures::LogCapture& log) -> std::string {
    for (const auto& text : log.texts()) {
      const std::size_t at = text.find(prefix);
      if (at == std::string::npos) continue;
      const std::size_t from = at + prefix.size();
      return text.substr(from, text.find(')', from) - from);
    }
    return {};
  };

  LoopRig bulk(follower_settings(), true, fixtures::account(0x42), 100);
  bulk.runtime.record.chain_synced = true;
  bulk.network.peers = 1;
  bulk.runtime.on_batch = [&](const std::vector<core::Block>& blocks) {
    bulk.runtime.record.height = blocks.back().header.height;
    return true;
  };
  bulk.runtime.on_block = [&](const core::Block& b) {
    bulk.runtime.record.height = b.header.height;
    return LoopBlockResult{LoopBlockResult::Outcome::applied, 0};
  };
  bulk.network.sync_manager.start_sync(110);
  // A side branch of a peer's reaches 115 in the tree; the download aims at 110, and a gossiped
  // block brings the tip there while it still runs.
  bulk.loop->state().best_peer_height = 115;
  bulk.network.push(sync_response(blocks_between(101, 109), 110));
  bulk.network.push({NetworkEvent::Kind::Block, {}, loop_block(110).to_bytes(), 0, {}});
  bulk.pass();
  ASSERT_TRUE(bulk.log.contains("Bulk sync caught up to height 110; resuming live sync"));
  EXPECT_EQ(caught_up_figures(bulk.log), "110 >= peer 110");

  LoopSettings seed_settings;
  seed_settings.mine = true;
  LoopRig seed(seed_settings, true, fixtures::account(0x42), 100);
  seed.runtime.record.chain_synced = true;
  seed.runtime.record.bootstrap_mode = true;
  seed.loop->state().best_peer_height = 104;
  seed.pass();
  EXPECT_EQ(caught_up_figures(seed.log), "100 >= peer 100");
}

}  // namespace
}  // namespace orvane::node::testing
