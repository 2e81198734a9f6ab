/*
 * Checks what a NetworkHandle queues for its peers and what its status reports, without opening a
 * socket. A peer here is just an outbound queue put into the peer table by hand: the handle
 * encodes messages into it, and the tests pop and decode them in order. Popping empties the queue,
 * so a check sees only what was sent since the last one. Time is a plain field that the handle
 * reads through a callback, so the redial interval can be stepped without waiting. install_p2p has
 * to run before a test touches handle.p2p; one test skips it on purpose.
 */
#include "network/network_handle.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fixtures/bytes.h"
#include "fixtures/values.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using Kind = WireMessage::Kind;

// A handle with a P2P layer whose dial tasks never run, one peer queue, and a hand-moved clock.
struct HandleFixture : ::testing::Test {
  // Declared before the handle so that it is destroyed after it, since the P2P layer is built on
  // this context's executor.
  boost::asio::io_context io;
  std::chrono::steady_clock::time_point now{};
  // The callback reads the field on every call, so assigning to now is enough to move the handle's
  // clock. The 12 is the height that status() reports as local_height throughout these tests.
  NetworkHandle handle{12, [this] { return now; }};
  // Shared with the sender in the peer table, so the test can pop what the handle pushes.
  std::shared_ptr<OutboundQueue> queue = std::make_shared<OutboundQueue>();

  void install_p2p() {
    handle.p2p.emplace(io.get_executor(), P2pSetup{"127.0.0.1:30333", "id", {}, {}, 50, {}});
    handle.p2p->peers.emplace("127.0.0.1:4000", OutboundSender(queue));
  }
  // Drains the queue, oldest message first. The value() call makes a body that does not decode end
  // the test instead of being skipped.
  std::vector<WireMessage> sent() {
    std::vector<WireMessage> out;
    while (auto body = queue->try_pop()) out.push_back(WireMessage::decode(*body).value());
    return out;
  }
  // Goes through sent() and so empties the queue too; a second call returns only the chunks queued
  // in between.
  std::vector<SnapshotChunk> sent_chunks() {
    std::vector<SnapshotChunk> out;
    for (const auto& m : sent()) {
      EXPECT_EQ(m.kind(), Kind::SnapshotChunk);
      core::Reader r(*m.payload());
      out.push_back(SnapshotChunk::decode(r).value());
    }
    return out;
  }
};

// The i / 1000 term keeps chunks distinguishable. With i * 7 alone the bytes repeat every 256, and
// a chunk boundary is a multiple of 256, so full chunks would be identical. With it, byte 0 is 0
// while byte 1,048,576 is 1048 mod 256 = 24, and a chunk cut at the wrong offset shows up.
core::Bytes snapshot_of(std::size_t n) {
  core::Bytes s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(i * 7 + i / 1000);
  return s;
}

TEST_F(HandleFixture, SnapshotGoesOutInMebibyteChunks) {
  LogCapture log;
  install_p2p();
  const core::Bytes snapshot = snapshot_of(2'500'000);
  // The count rounds up: 2,500,000 bytes are about 2.4 MiB and need 3 chunks, exactly 1 MiB needs
  // 1, and a single byte more needs 2.
  EXPECT_EQ(snapshot_chunk_count(2'500'000), 3u);
  EXPECT_EQ(snapshot_chunk_count(1 << 20), 1u);
  EXPECT_EQ(snapshot_chunk_count((1 << 20) + 1), 2u);
  handle.publish_snapshot(snapshot, 9);

  const auto chunks = sent_chunks();
  // Fatal on a mismatch, because the loop below indexes three chunks.
  ASSERT_EQ(chunks.size(), 3u);
  // The last chunk carries the remainder: 2,500,000 - 2 * 1,048,576 = 402,848.
  const std::vector<std::size_t> sizes = {1'048'576, 1'048'576, 402'848};
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].chunk_index, i);
    EXPECT_EQ(chunks[i].total_chunks, 3u);
    // The size of the whole snapshot, repeated in each chunk, not the length of this chunk's data.
    EXPECT_EQ(chunks[i].total_bytes, 2'500'000u);
    EXPECT_EQ(chunks[i].snapshot_height, 9u);
    ASSERT_EQ(chunks[i].data.size(), sizes[i]);
    EXPECT_TRUE(std::equal(chunks[i].data.begin(), chunks[i].data.end(),
                           snapshot.begin() + static_cast<std::ptrdiff_t>(i) * 1'048'576));
  }
  EXPECT_TRUE(log.contains("(Network) sent 3 snapshot chunk(s) at height 9 (gossip)"));
}

TEST_F(HandleFixture, ResumeSendsExactlyTheListedChunksToOnePeer) {
  LogCapture log;
  install_p2p();
  const core::Bytes snapshot = snapshot_of(2'500'000);
  // An index named twice goes once; out-of-range ones not at all.
  handle.send_snapshot_chunks(snapshot, 9, std::string("127.0.0.1:4000"),
                              std::vector<std::uint32_t>{2, 7, 2, 0});
  auto chunks = sent_chunks();
  ASSERT_EQ(chunks.size(), 2u);
  // The order of the request is kept, not sorted: of {2, 7, 2, 0}, with valid indices 0 to 2,
  // chunks 2 and 0 go out in that order.
  EXPECT_EQ(chunks[0].chunk_index, 2u);
  EXPECT_EQ(chunks[1].chunk_index, 0u);
  EXPECT_EQ(chunks[1].data.size(), 1'048'576u);
  EXPECT_TRUE(log.contains("(Network) sent 2 snapshot chunk(s) at height 9 (unicast resume)"));

  // A resume naming chunk 0 a thousand times queues it once.
  handle.send_snapshot_chunks(snapshot, 9, std::string("127.0.0.1:4000"),
                              std::vector<std::uint32_t>(1024, 0));
  chunks = sent_chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].chunk_index, 0u);
  EXPECT_TRUE(log.contains("(Network) sent 1 snapshot chunk(s) at height 9 (unicast resume)"));
  // Taken after the earlier summaries, so that the next call can be shown to add no log line at
  // all.
  const std::size_t lines_before = log.lines().size();

  // Only out-of-range indices: nothing is sent and nothing is said.
  handle.send_snapshot_chunks(snapshot, 9, std::string("127.0.0.1:4000"),
                              std::vector<std::uint32_t>{3, 9});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(log.lines().size(), lines_before);

  // An unknown peer: the miss is logged, and the summary counts what went out.
  handle.send_snapshot_chunks(snapshot, 9, std::string("127.0.0.1:9"),
                              std::vector<std::uint32_t>{2, 1});
  EXPECT_TRUE(log.contains("(Network) resume chunk unicast to 127.0.0.1:9 failed"));
  // Both indices are in range, so this call does log a summary, unlike the one before it; the
  // count is of queued chunks, not of requested ones.
  EXPECT_TRUE(log.contains("(Network) sent 0 snapshot chunk(s) at height 9 (unicast resume)"));

  // An empty snapshot has no chunks, so even a send with no peer and no index list queues nothing.
  handle.send_snapshot_chunks({}, 9, std::nullopt, std::nullopt);
  EXPECT_TRUE(sent().empty());
}

TEST_F(HandleFixture, WithoutP2pOnlyHeightsMove) {
  core::Block block;
  block.header.height = 40;
  handle.publish_block(block);
  EXPECT_EQ(handle.local_height, 40u);
  handle.publish_height(41);
  EXPECT_EQ(handle.local_height, 41u);
  // With no P2P layer these two calls must simply return; there is no queue to look at, so getting
  // past them is the check.
  handle.publish_snapshot(snapshot_of(10), 1);
  handle.request_blocks({1, 2});
  const NetworkStatus status = handle.status();
  EXPECT_TRUE(status.known_peers.empty());
  EXPECT_EQ(status.connected_peer_count, 0u);
  // Still 12 although handle.local_height is 41: status() does not take its height from that
  // field.
  EXPECT_EQ(status.local_height, 12u);
}

TEST_F(HandleFixture, PublishingBuildsEachRecord) {
  install_p2p();
  core::Block block;
  block.header.height = 40;
  handle.publish_block(block);
  handle.publish_height(0x0102);
  handle.request_blocks({5, 10});
  handle.request_snapshot(100, 50, {1, 7});
  handle.publish_poz_results(core::Bytes{0xAB});
  handle.send_block_sync_response("127.0.0.1:4000", BlockSyncResponse{{}, 4});

  const auto messages = sent();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], *WireMessage::with_payload(Kind::Block, block.to_bytes()));
  EXPECT_EQ(messages[1], WireMessage::height_of(0x0102));
  // The announced height is kept in two places besides handle.local_height, and a publish has to
  // move them together.
  EXPECT_EQ(handle.p2p->announced_height, 0x0102u);
  EXPECT_EQ(handle.p2p->live_height->load(), 0x0102u);
  // A tip noted without an announcement is what new connections announce; nothing is sent.
  handle.note_local_height(0x0150);
  EXPECT_EQ(handle.p2p->announced_height, 0x0150u);
  EXPECT_EQ(handle.p2p->live_height->load(), 0x0150u);
  EXPECT_EQ(handle.local_height, 0x0150u);
  // Integers are little-endian: 5 and 10 as eight bytes each.
  EXPECT_EQ(*messages[2].payload(), fixtures::hx("0500000000000000 0A00000000000000"));
  EXPECT_EQ(messages[2].kind(), Kind::BlockSyncRequest);
  // Two eight-byte numbers, 100 = 0x64 and 50 = 0x32, then a four-byte index count of 2 and the
  // four-byte indices 1 and 7.
  EXPECT_EQ(*messages[3].payload(),
            fixtures::hx("6400000000000000 3200000000000000 02000000 01000000 07000000"));
  EXPECT_EQ(messages[3].kind(), Kind::SnapshotRequest);
  EXPECT_EQ(*messages[4].payload(), core::Bytes{0xAB});
  EXPECT_EQ(messages[4].kind(), Kind::PozResult);
  // The block count takes eight bytes here, not four as for the snapshot indices: zero blocks,
  // then the height 4.
  EXPECT_EQ(*messages[5].payload(), fixtures::hx("0000000000000000 0400000000000000"));
  EXPECT_EQ(messages[5].kind(), Kind::BlockSyncResponse);
}

TEST_F(HandleFixture, ABlockSyncResponseGoesToTheAskingPeerAlone) {
  install_p2p();
  // A second connected peer that must stay silent; with one peer alone, a unicast and a broadcast
  // would look the same.
  auto other = std::make_shared<OutboundQueue>();
  handle.p2p->peers.emplace("127.0.0.1:5000", OutboundSender(other));
  LogCapture log;
  core::Block block;
  block.header.height = 9;
  handle.send_block_sync_response("127.0.0.1:4000", BlockSyncResponse{{block}, 12});
  const auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind(), Kind::BlockSyncResponse);
  EXPECT_EQ(*messages[0].payload(), core::to_bytes(BlockSyncResponse{{block}, 12}));
  EXPECT_FALSE(other->try_pop().has_value());
  // A peer gone meanwhile gets nothing, and nobody else gets it in its place.
  handle.send_block_sync_response("127.0.0.1:9", BlockSyncResponse{{block}, 12});
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(other->try_pop().has_value());
  EXPECT_TRUE(log.contains("(Network) block sync response to 127.0.0.1:9 not queued"));
}

TEST_F(HandleFixture, ATransactionSentToOnePeerReachesItAlone) {
  install_p2p();
  auto other = std::make_shared<OutboundQueue>();
  handle.p2p->peers.emplace("127.0.0.1:5000", OutboundSender(other));
  const core::Transaction tx = core::Transaction::make(fixtures::fixed_clock());
  handle.send_transaction("127.0.0.1:4000", tx);
  const auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], *WireMessage::with_payload(Kind::Transaction, tx.to_bytes()));
  EXPECT_FALSE(other->try_pop().has_value());
  // An unknown key drops the transaction; it does not fall back to gossip, so the connected peers
  // receive nothing.
  handle.send_transaction("127.0.0.1:9", tx);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(other->try_pop().has_value());
}

TEST_F(HandleFixture, StatusReportsSyncAndPeers) {
  install_p2p();
  handle.bootnode_count = 2;
  handle.p2p->known_addresses->with([](auto& k) { return k.insert("127.0.0.1:7"); });
  NetworkStatus idle = handle.status();
  EXPECT_EQ(idle.sync_state, 0u);
  EXPECT_DOUBLE_EQ(idle.progress, 100.0);
  EXPECT_EQ(idle.known_peers, std::vector<std::string>{"127.0.0.1:7"});
  EXPECT_EQ(idle.connected_peer_count, 1u);
  EXPECT_EQ(idle.known_peer_count, 3u);
  // The one connection dialed in and is known by no listed address.
  EXPECT_EQ(idle.inbound_peers, std::vector<std::string>{"127.0.0.1:4000"});
  // Once its hello names a listed address, the connection is listed through it.
  handle.p2p->advertised_by_connection["127.0.0.1:4000"] = "127.0.0.1:7";
  // The advertised address is already among the known ones, so listing the connection as inbound
  // as well would show one peer twice.
  EXPECT_TRUE(handle.status().inbound_peers.empty());
  handle.p2p->advertised_by_connection.clear();

  handle.sync.start_sync(400);
  handle.sync.cursor = 100;
  handle.sync.set_peer_height("x", 500);
  NetworkStatus syncing = handle.status();
  EXPECT_EQ(syncing.sync_state, 1u);
  EXPECT_EQ(syncing.target, 400u);
  // The cursor measured against the target: 100 of 400 is 25 percent. The peer height of 500
  // raises best_remote_height but not the target.
  EXPECT_DOUBLE_EQ(syncing.progress, 25.0);
  EXPECT_EQ(syncing.local_height, 12u);
  EXPECT_EQ(syncing.best_remote_height, 500u);
}

TEST_F(HandleFixture, BootnodesAreRedialedAtMostEveryFifteenSeconds) {
  LogCapture log;
  install_p2p();
  handle.p2p->peers.clear();
  handle.bootnodes = {"127.0.0.1:9"};
  handle.bootnode_count = 1;
  // Reports whether a dial was started and clears its pending mark in the same step. The dial
  // tasks never run, so the mark would otherwise stay and block the next redial of this address.
  auto dialed = [&] {
    const bool was =
        handle.p2p->pending_dials->with([](auto& p) { return p.erase("127.0.0.1:9") > 0; });
    return was;
  };
  // The first interval counts from the start, so 5 and 10 seconds are too early. The dial at 15
  // restarts the interval, which puts the next one at 30.
  const std::vector<std::pair<int, bool>> passes = {{5, false},  {10, false}, {15, true},
                                                    {20, false}, {25, false}, {30, true}};
  const auto start = now;
  for (const auto& [second, expected] : passes) {
    now = start + std::chrono::seconds(second);
    handle.redial_bootnodes();
    EXPECT_EQ(dialed(), expected) << second;
  }
  EXPECT_EQ(log.count("(Network) Redialing bootnode: 127.0.0.1:9"), 2u);

  // Another peer connected does not stand for the bootnode: its own lost link is redialed.
  handle.p2p->peers.emplace("127.0.0.1:4000", OutboundSender(queue));
  // Thirty seconds after the last redial, so the interval cannot be what decides the outcome.
  now = start + 60s;
  handle.redial_bootnodes();
  EXPECT_TRUE(dialed());
  // With the bootnode itself connected nothing is redialed.
  handle.p2p->peers.emplace("127.0.0.1:9", OutboundSender(queue));
  // Again well past the interval; only the bootnode's own entry in the peer table holds the dial
  // back.
  now = start + 90s;
  handle.redial_bootnodes();
  EXPECT_FALSE(dialed());
}

}  // namespace
}  // namespace orvane::network
