// The peer table without sockets: dial rules, gossip through the outbound queues, peer lists,
// topics and external addresses. Dial tasks are spawned on an io_context that is never run
// here, so no connection is ever attempted.
#include "network/p2p_network.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fixtures/bytes.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using testing::LogCapture;
using Kind = WireMessage::Kind;

// A peer table limited to 3 peers, with helpers that look into its shared address sets. The
// context comes before the network, so it outlives the executor's user.
struct TableFixture : ::testing::Test {
  boost::asio::io_context io;
  P2pNetwork net{io.get_executor(), P2pSetup{"127.0.0.1:30333", "00000000000000aa", {}, {}, 3, {}}};

  // Adds a peer without a connection. Pass a queue to read or block what the peer is sent; without
  // one, a fresh queue is made and the peer only takes up a place in the table.
  OutboundSender add_peer(const std::string& id, std::shared_ptr<OutboundQueue> queue = nullptr) {
    if (!queue) queue = std::make_shared<OutboundQueue>();
    OutboundSender sender(queue);
    net.peers.emplace(id, sender);
    return sender;
  }
  bool pending(const std::string& a) {
    return net.pending_dials->with([&](auto& p) { return p.contains(a); });
  }
  bool known(const std::string& a) {
    return net.known_addresses->with([&](auto& k) { return k.contains(a); });
  }
  std::size_t known_count() {
    return net.known_addresses->with([](auto& k) { return k.size(); });
  }
  // Whether a dial task was spawned since the last call (one is, exactly when dial_peer
  // passes every rule).
  bool task_spawned() {
    // poll() runs whatever is ready and returns how many handlers ran. After a dial that passed
    // the rules it would therefore start the dial task, so the tests here call it only where a
    // refusal is expected.
    const std::size_t ran = io.poll();
    // A poll that finds no work left stops the context, and a stopped context runs nothing.
    // Without the restart, later calls would return false whatever had been spawned.
    io.restart();
    return ran > 0;
  }
};

TEST_F(TableFixture, DialRefusals) {
  // Own address, also when written differently.
  net.dial_peer("127.0.0.1:30333");
  net.dial_peer("/ip4/127.0.0.1/tcp/30333");
  EXPECT_FALSE(task_spawned());
  EXPECT_FALSE(known("127.0.0.1:30333"));

  // Already being dialed.
  net.pending_dials->with([](auto& p) { return p.insert("127.0.0.1:4001"); });
  net.dial_peer("127.0.0.1:4001");
  EXPECT_FALSE(task_spawned());
  // Refused as a dial but still remembered as an address, unlike the node's own address above.
  EXPECT_TRUE(known("127.0.0.1:4001"));

  // Already connected under this id: recorded as known, no task.
  add_peer("127.0.0.1:4002");
  net.dial_peer("127.0.0.1:4002");
  EXPECT_FALSE(task_spawned());
  EXPECT_TRUE(known("127.0.0.1:4002"));
  EXPECT_FALSE(pending("127.0.0.1:4002"));

  // A connected peer announced this address.
  net.advertised_by_connection["127.0.0.1:4002"] = "127.0.0.1:4003";
  net.dial_peer("127.0.0.1:4003");
  EXPECT_FALSE(task_spawned());
  EXPECT_FALSE(pending("127.0.0.1:4003"));

  // The table is full (cap 3).
  add_peer("127.0.0.1:5001");
  add_peer("127.0.0.1:5002");
  net.dial_peer("127.0.0.1:4004");
  EXPECT_FALSE(task_spawned());
  // A full table also keeps the address from being recorded, while the pending and connected cases
  // above did record it.
  EXPECT_FALSE(known("127.0.0.1:4004"));
}

TEST_F(TableFixture, AllowlistDecidesWhatIsDialed) {
  // An allowlist that is set but empty admits nobody, which differs from having no allowlist.
  net.allowlist = std::set<std::string>{};
  net.dial_peer("127.0.0.1:4001");
  EXPECT_FALSE(task_spawned());
  net.allowlist = std::set<std::string>{"127.0.0.1:4002"};
  net.dial_peer("127.0.0.1:4001");
  EXPECT_FALSE(task_spawned());
  EXPECT_FALSE(pending("127.0.0.1:4001"));
  net.dial_peer("/ip4/127.0.0.1/tcp/4002");
  // Checked through the pending set, since task_spawned() would poll the context and start this
  // dial.
  EXPECT_TRUE(pending("127.0.0.1:4002"));
}

TEST_F(TableFixture, DialProceedsPastTheKnownCapWithoutRecording) {
  net.known_addresses->with([](auto& k) {
    // The last octet cycles through 1 to 250 while the port runs from 10000 to 12047, so the 2048
    // entries are all different and fill the set to its cap.
    for (int i = 0; i < 2048; ++i)
      k.insert("127.0.0." + std::to_string(i % 250 + 1) + ":" + std::to_string(10000 + i));
    return 0;
  });
  ASSERT_EQ(known_count(), 2048u);
  net.dial_peer("127.0.0.1:9");
  EXPECT_TRUE(pending("127.0.0.1:9"));
  // The cap limits what is remembered, not what is dialed: the address is pending without being
  // known.
  EXPECT_FALSE(known("127.0.0.1:9"));
  EXPECT_EQ(known_count(), 2048u);
  // A second dial of the same address while the first is pending starts nothing.
  net.dial_peer("127.0.0.1:9");
  EXPECT_EQ(net.pending_dials->with([](auto& p) { return p.size(); }), 1u);
}

TEST_F(TableFixture, BroadcastKeepsFullPeersAndDropsClosedOnes) {
  LogCapture log;
  auto full = std::make_shared<OutboundQueue>();
  // Filled to the last slot, so the broadcast below finds no room in this queue.
  for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) {
    ASSERT_EQ(full->try_send({1}), QueueSend::Queued);
  }
  EXPECT_EQ(full->try_send({1}), QueueSend::Full);
  auto closed = std::make_shared<OutboundQueue>();
  auto healthy = std::make_shared<OutboundQueue>();
  add_peer("a:1", full);
  add_peer("b:1", closed);
  add_peer("c:1", healthy);
  closed->close();

  // One broadcast meets all three cases. A full queue costs that peer the message, a closed one
  // costs the peer its table entry, and neither keeps the healthy peer from being served.
  net.broadcast({7, 7});
  EXPECT_TRUE(net.peers.contains("a:1"));
  EXPECT_FALSE(net.peers.contains("b:1"));
  EXPECT_TRUE(net.peers.contains("c:1"));
  EXPECT_EQ(full->size(), kOutboundQueueCapacity);
  EXPECT_EQ(healthy->try_pop(), core::Bytes({7, 7}));
  EXPECT_TRUE(log.contains("(Network) Peer a:1 write channel full — message dropped"));
  EXPECT_TRUE(log.contains("(Network) Peer b:1 write channel closed"));

  // The full peer is still served once its queue drains.
  full->try_pop();
  net.broadcast({8});
  EXPECT_EQ(full->size(), kOutboundQueueCapacity);
}

// A queue of large bodies fills by bytes long before its count: a peer that does not read holds
// a bounded amount, however large the answers queued for it. One body larger than the bound
// still goes out, alone.
TEST_F(TableFixture, AnOutboundQueueIsBoundedByBytesAsWellAsCount) {
  auto queue = std::make_shared<OutboundQueue>();
  add_peer("a:1", queue);
  const core::Bytes mib(std::size_t{1} << 20, 0x5a);
  std::size_t queued = 0;
  // Sends until the queue refuses. The assertion in the body shows that the byte bound stopped the
  // loop rather than the message count, and it also ends the loop if nothing ever does.
  while (net.unicast("a:1", *WireMessage::with_payload(WireMessage::Kind::SnapshotChunk, mib))) {
    ASSERT_LT(++queued, kOutboundQueueCapacity);
  }
  EXPECT_EQ(queued, kOutboundQueueBytes / mib.size());
  // The bound is not exact to the byte: an encoded message is larger than its 1 MiB payload, so up
  // to two bodies of overshoot are tolerated.
  EXPECT_LT(queue->bytes(), kOutboundQueueBytes + 2 * mib.size());
  net.broadcast(mib);
  EXPECT_EQ(queue->size(), queued);  // full by bytes: the broadcast is dropped for it

  while (queue->try_pop()) {}
  // Popping has to give the bytes back, or a drained queue would go on refusing messages.
  EXPECT_EQ(queue->bytes(), 0u);
  // Accepted only because the queue is empty; otherwise a body over the bound could never be sent.
  // The one-byte body after it is refused although just one message is waiting.
  EXPECT_EQ(queue->try_send(core::Bytes(kOutboundQueueBytes + 1)), QueueSend::Queued);
  EXPECT_EQ(queue->try_send({1}), QueueSend::Full);
}

TEST_F(TableFixture, UnicastReportsWhetherItQueued) {
  // Room for a single message, so the second ping already finds the queue full.
  auto queue = std::make_shared<OutboundQueue>(1);
  add_peer("a:1", queue);
  EXPECT_TRUE(net.unicast("a:1", WireMessage::ping()));
  EXPECT_FALSE(net.unicast("a:1", WireMessage::ping()));  // full
  EXPECT_FALSE(net.unicast("nobody:1", WireMessage::ping()));
  queue->close();
  EXPECT_FALSE(net.unicast("a:1", WireMessage::ping()));
  EXPECT_TRUE(net.peers.contains("a:1"));  // unicast removes nothing
  // Closing refuses new messages but keeps those already queued: the first ping can still be
  // popped.
  EXPECT_EQ(queue->try_pop(), WireMessage::ping().to_bytes());
}

TEST_F(TableFixture, PublishMapsTopicsToMessages) {
  auto queue = std::make_shared<OutboundQueue>();
  add_peer("a:1", queue);
  // Pops one message, or gives nullopt when none was queued. A body that does not decode fails the
  // test and is replaced by a pong, which none of the topics below produces, so the comparison
  // fails as well.
  auto sent = [&]() -> std::optional<WireMessage> {
    auto body = queue->try_pop();
    if (!body) return std::nullopt;
    auto m = WireMessage::decode(*body);
    EXPECT_TRUE(m.has_value());
    return m.value_or(WireMessage::pong());
  };
  // Little-endian: 0x02 + 0x01 * 256 = 258.
  net.publish(kTopicHeight, fixtures::hx("0201000000000000"));
  EXPECT_EQ(sent(), WireMessage::height_of(258));
  // Seven bytes are one short of a height. The message is still sent, with height 0.
  net.publish(kTopicHeight, fixtures::hx("02010000000000"));
  EXPECT_EQ(sent(), WireMessage::height_of(0));
  // Topics match exactly: an unknown name and a known one with a trailing space both queue
  // nothing.
  net.publish("orvane-unknown", core::Bytes{1});
  net.publish("orvane-blocks ", core::Bytes{1});
  EXPECT_EQ(sent(), std::nullopt);

  const std::vector<std::pair<std::string_view, Kind>> byte_topics = {
      {"orvane-blocks", Kind::Block},
      {"orvane-txs", Kind::Transaction},
      {"orvane-poz-results", Kind::PozResult},
      {"orvane-block-sync-req", Kind::BlockSyncRequest},
      {"orvane-block-sync-resp", Kind::BlockSyncResponse},
      {"orvane-snapshot-req", Kind::SnapshotRequest},
      {"orvane-snapshot-resp", Kind::SnapshotResponse},
      {"orvane-snapshot-chunk", Kind::SnapshotChunk},
  };
  for (const auto& [topic, kind] : byte_topics) {
    // The two bytes are no valid block or request; publish wraps them unread, so checking the
    // content is left to the receiver.
    net.publish(topic, core::Bytes{9, 8});
    auto m = sent();
    ASSERT_TRUE(m.has_value()) << topic;
    EXPECT_EQ(m->kind(), kind) << topic;
    EXPECT_EQ(*m->payload(), core::Bytes({9, 8})) << topic;
  }
}

TEST_F(TableFixture, PeerListsCarryTheKnownAddressesSorted) {
  auto queue = std::make_shared<OutboundQueue>();
  OutboundSender sender(queue);
  P2pNetwork::send_peer_list(sender, *net.known_addresses);
  EXPECT_EQ(queue->size(), 0u);  // nothing known, nothing sent

  // Inserted out of order, so that the sorted result is not just the insertion order.
  net.known_addresses->with([](auto& k) {
    k.insert("127.0.0.9:1");
    k.insert("127.0.0.1:2");
    return 0;
  });
  const std::vector<std::string> sorted = {"127.0.0.1:2", "127.0.0.9:1"};
  EXPECT_EQ(net.peer_list(), sorted);
  P2pNetwork::send_peer_list(sender, *net.known_addresses);
  EXPECT_EQ(queue->try_pop(), WireMessage{WireMessage::PeerList{sorted}}.to_bytes());
}

TEST(P2pNetworkTest, ExternalAddressReplacesAWildcardListenAddress) {
  boost::asio::io_context io;
  P2pNetwork wildcard(io.get_executor(), P2pSetup{"0.0.0.0:30333", "id", {}, {}, 50, {}});
  // The first address replaces the wildcard, while both are normalised and join the peer list.
  wildcard.set_external_addresses({"/ip4/203.0.113.7/tcp/30333", "198.51.100.1:1"});
  EXPECT_EQ(wildcard.listen_address, "203.0.113.7:30333");
  // A separate copy of the advertised address, which must follow listen_address.
  EXPECT_EQ(wildcard.shared_advertised_address->copy(), "203.0.113.7:30333");
  EXPECT_EQ(wildcard.peer_list(),
            (std::vector<std::string>{"198.51.100.1:1", "203.0.113.7:30333"}));

  P2pNetwork bound(io.get_executor(), P2pSetup{"192.0.2.1:30333", "id", {}, {}, 50, {}});
  // A concrete listen address is kept. The external one only joins the peer list, with the default
  // port 30333 added.
  bound.set_external_addresses({"203.0.113.7"});
  EXPECT_EQ(bound.listen_address, "192.0.2.1:30333");
  EXPECT_EQ(bound.shared_advertised_address->copy(), "192.0.2.1:30333");
  EXPECT_EQ(bound.peer_list(), std::vector<std::string>{"203.0.113.7:30333"});

  P2pNetwork none(io.get_executor(), P2pSetup{"0.0.0.0:30333", "id", {}, {}, 50, {}});
  // With no external address there is nothing to put in the wildcard's place, so it stays.
  none.set_external_addresses({});
  EXPECT_EQ(none.listen_address, "0.0.0.0:30333");
}

TEST(P2pNetworkTest, NodeIdentityIsLowerHexOfAtLeastSixteenDigits) {
  const std::string id = make_node_id();
  EXPECT_GE(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Loopback, wildcard and empty addresses are announced as an empty string, since a remote peer
  // could not reach the node through them.
  EXPECT_EQ(announced_listen_address("127.0.0.1:30333"), "");
  EXPECT_EQ(announced_listen_address("0.0.0.0:30333"), "");
  EXPECT_EQ(announced_listen_address(""), "");
  EXPECT_EQ(announced_listen_address("203.0.113.7:30333"), "203.0.113.7:30333");
}

}  // namespace
}  // namespace orvane::network
