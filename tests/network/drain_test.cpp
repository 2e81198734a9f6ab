// The main loop's drain of the peer-to-peer layer: first its housekeeping on hand-fed channels
// with a settable clock, then two real nodes on loopback sockets meeting through it.
#include "network/drain.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "network/inbound.h"
#include "network/loopback.h"
#include "network/peer_address.h"
#include "network/sync_records.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using namespace std::chrono_literals;
using Kind = NetworkEvent::Kind;
using testing::eventually;
using testing::IoThread;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  SteadyClock source() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

// A P2P layer whose tasks are never run: dials stay pending, and the outbound queues handed to
// it are the test's to read.
struct Table {
  explicit Table(std::string listen = "10.0.0.1:30333", std::size_t max_peers = 50,
                 std::string id = "id-local")
      : net(io.get_executor(), P2pSetup{std::move(listen),
                                        std::move(id),
                                        std::nullopt,
                                        std::nullopt,
                                        max_peers,
                                        {},
                                        clock.source()}) {}

  std::shared_ptr<OutboundQueue> connect(const std::string& key) {
    auto queue = std::make_shared<OutboundQueue>();
    net.channels.registrations.send(NewConnection{key, OutboundSender(queue)});
    return queue;
  }
  std::vector<NetworkEvent> drain_all() {
    std::vector<NetworkEvent> out;
    while (auto e = drain_network_events(net)) out.push_back(std::move(*e));
    return out;
  }
  bool pending(const std::string& address) {
    return net.pending_dials->with([&](auto& p) { return p.contains(address); });
  }
  bool known(const std::string& address) {
    return net.known_addresses->with([&](auto& k) { return k.contains(address); });
  }

  boost::asio::io_context io;
  ManualClock clock;
  P2pNetwork net;
};

std::vector<std::string> peer_keys(const P2pNetwork& net) {
  std::vector<std::string> keys;
  for (const auto& [key, sender] : net.peers) keys.push_back(key);
  return keys;
}

TEST(DrainTest, RegistrationRespectsTheCapAndHandsBackEventsOneAtATime) {
  Table t("10.0.0.1:30333", 2);
  auto first = t.connect("1.1.1.1:1");
  auto second = t.connect("2.2.2.2:2");
  auto refused = t.connect("3.3.3.3:3");
  t.net.channels.events.send(NetworkEvent{Kind::Block, {}, {1, 2}, 0, {}});
  t.net.channels.events.send(NetworkEvent{Kind::PeerHeight, "1.1.1.1:1", {}, 7, {}});

  auto e1 = drain_network_events(t.net);
  ASSERT_TRUE(e1.has_value());
  EXPECT_EQ(e1->kind, Kind::Block);
  EXPECT_EQ(peer_keys(t.net), (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2"}));
  // The refused connection lost its only write handle, which ends its task.
  EXPECT_TRUE(refused->closed());
  EXPECT_FALSE(first->closed());

  auto e2 = drain_network_events(t.net);
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(*e2, (NetworkEvent{Kind::PeerHeight, "1.1.1.1:1", {}, 7, {}}));
  EXPECT_EQ(drain_network_events(t.net), std::nullopt);

  // A disconnect of a key that never registered still cleans up and is returned.
  t.net.advertised_by_connection["3.3.3.3:3"] = "";
  t.net.channels.events.send(NetworkEvent{Kind::PeerDisconnected, "3.3.3.3:3", {}, 0, {}});
  auto gone = drain_network_events(t.net);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->kind, Kind::PeerDisconnected);
  EXPECT_FALSE(t.net.advertised_by_connection.contains("3.3.3.3:3"));
  EXPECT_EQ(t.net.peers.size(), 2u);

  // Re-registering a key replaces the old write handle (with room under the cap).
  t.net.channels.events.send(NetworkEvent{Kind::PeerDisconnected, "1.1.1.1:1", {}, 0, {}});
  t.drain_all();
  auto again = t.connect("2.2.2.2:2");
  t.drain_all();
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(again->closed());
}

// Connections register and report on the I/O threads while the main loop drains. A connection
// that registers and then reports during a drain (here, from inside the drain's clock reads) is
// in the peer table by the time the drain hands its event back, so an answer to it has somewhere
// to go.
TEST(DrainTest, AConnectionRegisteredDuringADrainIsInTheTableWithItsFirstEvent) {
  boost::asio::io_context io;
  std::function<void()> during_drain;
  P2pNetwork net(io.get_executor(),
                 P2pSetup{"10.0.0.1:30333", "id-local", std::nullopt, std::nullopt, 50, {}, [&] {
                            if (auto arrive = std::exchange(during_drain, nullptr)) arrive();
                            return std::chrono::steady_clock::now();
                          }});
  const auto queue = std::make_shared<OutboundQueue>();
  const std::string key = "1.1.1.1:1";
  during_drain = [&] {
    net.channels.registrations.send(NewConnection{key, OutboundSender(queue)});
    net.channels.events.send(NetworkEvent{Kind::BlockSyncRequest, key, {1}, 0, {}});
  };
  std::optional<NetworkEvent> request;
  for (int drains = 0; drains < 3 && !request; ++drains) request = drain_network_events(net);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->peer, key);
  EXPECT_TRUE(net.peers.contains(key));
  EXPECT_TRUE(net.unicast(key, WireMessage::pong()));
}

TEST(DrainTest, PeerListsAreFilteredAndDialed) {
  Table t;
  const auto now = *t.clock.now;
  t.net.dial_failures->with([&](auto& f) {
    f["5.6.7.8:1"] = now - 29s;
    f["9.9.9.9:2"] = now - 30s;
    return 0;
  });
  t.connect("4.4.4.4:4");
  t.net.channels.peer_lists.send({"10.0.0.1:30333", "0.0.0.0:30333", "127.0.0.1:30333",
                                  "/ip4/127.0.0.1/tcp/30333", "1.2.3.4", "5.6.7.8:1", "9.9.9.9:2",
                                  "4.4.4.4:4"});
  t.drain_all();
  EXPECT_TRUE(t.pending("1.2.3.4:30333"));
  EXPECT_TRUE(t.known("1.2.3.4:30333"));
  EXPECT_TRUE(t.pending("9.9.9.9:2"));  // its failure aged out and was pruned first
  EXPECT_FALSE(t.net.dial_failures->with([](auto& f) { return f.contains("9.9.9.9:2"); }));
  for (const std::string skipped :
       {"10.0.0.1:30333", "0.0.0.0:30333", "127.0.0.1:30333", "5.6.7.8:1", "4.4.4.4:4"}) {
    EXPECT_FALSE(t.pending(skipped)) << skipped;
  }
  EXPECT_FALSE(t.known("5.6.7.8:1"));

  // A full address book no longer grows, but a new address is still dialed.
  t.net.known_addresses->with([](auto& k) {
    for (int i = 0; k.size() < kMaxKnownAddresses; ++i) k.insert("filler:" + std::to_string(i));
    return 0;
  });
  t.net.channels.peer_lists.send({"7.7.7.7:7"});
  t.drain_all();
  EXPECT_TRUE(t.pending("7.7.7.7:7"));
  EXPECT_FALSE(t.known("7.7.7.7:7"));
}

// A source refused for misbehaviour is refused both ways: the node does not dial it, whether
// asked directly, by a peer's list or by a dial already under way, until the ban ends.
TEST(DrainTest, BannedAddressesAreNotDialed) {
  Table t;
  t.net.bans->ban("5.5.5.5", *t.clock.now + 1h);
  EXPECT_FALSE(t.net.dial_peer("5.5.5.5:30333"));
  EXPECT_FALSE(t.net.dial_peer("/ip4/5.5.5.5/tcp/4000"));
  t.net.channels.peer_lists.send({"5.5.5.5:7", "6.6.6.6:7"});
  t.drain_all();
  EXPECT_FALSE(t.pending("5.5.5.5:30333"));
  EXPECT_FALSE(t.pending("5.5.5.5:4000"));
  EXPECT_FALSE(t.pending("5.5.5.5:7"));
  EXPECT_FALSE(t.known("5.5.5.5:7"));  // not passed on to other peers either
  EXPECT_TRUE(t.pending("6.6.6.6:7"));

  // A dial that was under way when the ban came: its connection is not taken into the table.
  auto late = t.connect("5.5.5.5:30333");
  t.drain_all();
  EXPECT_TRUE(late->closed());
  EXPECT_FALSE(t.net.peers.contains("5.5.5.5:30333"));

  t.clock.advance(1h);
  EXPECT_TRUE(t.net.dial_peer("5.5.5.5:30333"));
}

TEST(DrainTest, HellosAreCheckedAgainstTheirSourceAddress) {
  struct Case {
    std::string conn;
    std::string advertised;
    std::string recorded;  // advertised_by_connection[conn]; "-" when nothing is recorded
    bool ignored_line;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4:51000", "1.2.3.4:30333", "1.2.3.4:30333", false},
      {"1.2.3.4:51000", "1.2.3.4", "1.2.3.4:30333", false},
      {"5.6.7.8:51000", "1.2.3.4:30333", "-", true},
      {"1.2.3.4:51000", "", "-", true},  // ":30333" has an empty host
      {"1.2.3.4:51000", "0.0.0.0", "", false},
      {"1.2.3.4:51000", "/ip4/127.0.0.1/tcp/30333", "", false},
      {"1.2.3.4:51000", "10.0.0.1:30333", "-", false},  // our own address
      {"[::1]:51000", "::1:30333", "-", true},
      {"unknown", "1.2.3.4:30333", "-", true},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    Table t;
    t.connect(c.conn);
    t.net.known_addresses->with([&](auto& k) { return k.insert(c.conn); });
    t.net.channels.hellos.send(HelloItem{c.conn, c.advertised, "id-peer"});
    t.drain_all();
    auto it = t.net.advertised_by_connection.find(c.conn);
    EXPECT_EQ(it == t.net.advertised_by_connection.end() ? "-" : it->second, c.recorded)
        << c.conn << " " << c.advertised;
    const std::string line = "(Network) PeerHello from " + c.conn + " advertises " +
                             normalized_address_text(c.advertised) +
                             " on a different source IP — ignoring ([N-4])";
    EXPECT_EQ(log.contains(spdlog::level::debug, line), c.ignored_line)
        << c.conn << " " << c.advertised;
    if (c.recorded == "1.2.3.4:30333") {
      // The ephemeral key gives way to the listen address in the address book.
      EXPECT_FALSE(t.known(c.conn));
      EXPECT_TRUE(t.known("1.2.3.4:30333"));
      ASSERT_EQ(t.net.pending_hellos.size(), 1u);
      EXPECT_EQ(t.net.pending_hellos[0], (PendingHello{c.conn, "1.2.3.4:30333", "id-peer"}));
    } else if (c.recorded.empty()) {
      EXPECT_FALSE(t.known(c.conn));
    }
  }
}

TEST(DrainTest, DuplicateConnectionsKeepTheOneTheSmallerNodeDialed) {
  // (own advertised, own id) against (peer advertised, peer id), bytes first, then length.
  struct Case {
    std::string own;
    std::string own_id;
    std::string adv;
    std::string peer_id;
    bool keep_adv;  // true: the hello's connection goes, the advertised one stays
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:30333", "b", "10.0.0.2:30333", "a", true},
      {"10.0.0.2:30333", "a", "10.0.0.1:30333", "b", false},
      {"10.0.0.1:3033", "z", "10.0.0.1:30333", "a", true},   // a prefix sorts first
      {"10.0.0.1:30333", "a", "10.0.0.1:30333", "b", true},  // equal addresses: ids decide
      {"10.0.0.1:30333", "b", "10.0.0.1:30333", "a", false},
      {"\xc3"
       "0",
       "a", "z", "a", false},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    Table t("10.0.0.9:1", 50, c.own_id);
    t.net.shared_advertised_address->with([&](std::string& a) { return a = c.own; });
    auto conn = t.connect("conn-key");
    auto adv = t.connect(c.adv);
    t.drain_all();
    resolve_duplicate_connection(t.net, "conn-key", c.adv, c.peer_id);
    EXPECT_EQ(t.net.peers.contains(c.adv), c.keep_adv) << c.own << " " << c.adv;
    EXPECT_EQ(t.net.peers.contains("conn-key"), !c.keep_adv) << c.own << " " << c.adv;
    EXPECT_EQ(conn->closed(), c.keep_adv);
    EXPECT_EQ(adv->closed(), !c.keep_adv);
  }

  // A hello parked on an inbound connection is settled once the peer's address registers, and
  // forgotten when either of its connections goes.
  Table t("10.0.0.1:30333", 50, "id-b");
  t.connect("1.2.3.4:51000");
  t.net.channels.hellos.send(HelloItem{"1.2.3.4:51000", "1.2.3.4:30333", "id-a"});
  t.drain_all();
  ASSERT_EQ(t.net.pending_hellos.size(), 1u);
  // A peer repeating its hello keeps one parked entry, the latest.
  for (int i = 0; i < 100; ++i) {
    t.net.channels.hellos.send(
        HelloItem{"1.2.3.4:51000", "1.2.3.4:30333", "id-a" + std::to_string(i % 2)});
  }
  t.drain_all();
  ASSERT_EQ(t.net.pending_hellos.size(), 1u);
  EXPECT_EQ(t.net.pending_hellos[0].node_id, "id-a1");
  t.connect("1.2.3.4:30333");
  t.drain_all();
  EXPECT_TRUE(t.net.pending_hellos.empty());
  EXPECT_EQ(peer_keys(t.net), (std::vector<std::string>{"1.2.3.4:51000"}));

  t.net.pending_hellos.push_back(PendingHello{"x:1", "y:2", "id"});
  t.net.pending_hellos.push_back(PendingHello{"y:3", "z:4", "id"});
  t.net.pending_hellos.push_back(PendingHello{"w:5", "x:1", "id"});
  t.net.channels.events.send(NetworkEvent{Kind::PeerDisconnected, "x:1", {}, 0, {}});
  t.drain_all();
  EXPECT_EQ(t.net.pending_hellos, (std::vector<PendingHello>{{"y:3", "z:4", "id"}}));
}

TEST(DrainTest, PeerListsGoOutEveryThirtySeconds) {
  Table t;
  auto q1 = t.connect("1.1.1.1:1");
  auto q2 = t.connect("2.2.2.2:2");
  t.net.known_addresses->with([](auto& k) { return k.insert("3.3.3.3:3"); });
  t.clock.advance(29s);
  t.drain_all();
  EXPECT_EQ(q1->size(), 0u);
  t.clock.advance(1s);
  t.drain_all();
  t.drain_all();
  for (const auto& q : {q1, q2}) {
    ASSERT_EQ(q->size(), 1u);
    auto message = WireMessage::decode(*q->try_pop());
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(std::get<WireMessage::PeerList>(message->value).addresses,
              (std::vector<std::string>{"3.3.3.3:3"}));
  }
}

TEST(DrainTest, EventPayloadDecoders) {
  const core::Bytes request = core::to_bytes(BlockSyncRequest{5, 9});
  core::Bytes longer = request;
  longer.push_back(0xaa);
  EXPECT_EQ(decode_block_sync_request(longer).value(), (BlockSyncRequest{5, 9}));
  auto short_one = decode_block_sync_request(core::ByteSpan(request).first(15));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().text, "deserialize: io error: unexpected end of file");

  SnapshotChunk chunk{5000, 3, 1, 2500000, {1, 2, 3}};
  EXPECT_EQ(decode_snapshot_chunk(core::to_bytes(chunk)).value(), chunk);
  core::Bytes huge_claim = core::to_bytes(SnapshotChunk{1, 1, 0, 1, {}});
  huge_claim[24] = 0xff;  // a data length far beyond the bytes that follow
  huge_claim[31] = 0x7f;
  EXPECT_TRUE(decode_snapshot_chunk(huge_claim).error().text.starts_with("deserialize: "));

  BlockSyncResponse response;
  response.total_height = 4;
  response.blocks.push_back(core::Block::genesis());
  EXPECT_EQ(decode_block_sync_response(core::to_bytes(response)).value(), response);
  EXPECT_TRUE(
      decode_block_sync_response(core::Bytes{1, 0, 0}).error().text.starts_with("deserialize: "));
}

// ---- Two real nodes on loopback addresses of their own ----

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A node listening on its own 127.x address so the hello's source check can pass on one host.
struct Node {
  Node(IoThread& io, const std::string& host, std::string id, ConnectionTimings timings = {})
      : io(io),
        acceptor(io.io(), tcp::endpoint(asio::ip::make_address(host), 0)),
        host(host),
        net(io.io().get_executor(),
            P2pSetup{host + ":" + std::to_string(acceptor.local_endpoint().port()), std::move(id),
                     std::nullopt, std::nullopt, 50, timings, clock.source()}) {
    // The address book starts empty, so nobody dials back before the test asks for an exchange.
    asio::co_spawn(io.io(),
                   accept_inbound_connections(std::move(acceptor), inbound_accept_state(net, true)),
                   asio::detached);
  }

  // A dial as the dial task makes it, from this node's own address: the loopback route would
  // otherwise give every connection the source 127.0.0.1.
  void dial(const Node& to) {
    tcp::socket socket(io.io());
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(host), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address(to.host), to.port()));
    enable_nodelay(socket);
    net.connection_count->increment();
    Registration r = register_connection(std::move(socket),
                                         ConnectionSetup{net.channels,
                                                         net.auth_token,
                                                         Role::Dialer,
                                                         net.shared_advertised_address->copy(),
                                                         net.node_id,
                                                         net.connection_count,
                                                         net.announced_height,
                                                         net.timings,
                                                         {},
                                                         {},
                                                         {},
                                                         {}});
    P2pNetwork::send_peer_list(r.sender, *net.known_addresses);
  }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(net.listen_address.substr(host.size() + 1)));
  }
  // One main-loop pass.
  void pass() {
    while (auto e = drain_network_events(net)) events.push_back(std::move(*e));
  }
  std::size_t count(Kind kind) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind == kind ? 1 : 0;
    return n;
  }

  IoThread& io;
  ManualClock clock;
  tcp::acceptor acceptor;
  std::string host;
  P2pNetwork net;
  std::vector<NetworkEvent> events;
};

bool run_passes(Node& a, Node& b, const std::function<bool()>& done) {
  return eventually([&] {
    a.pass();
    b.pass();
    return done();
  });
}

TEST(DrainLoopbackTest, HelloRecordsTheListenAddressAndParksTheInboundSide) {
  IoThread io;
  Node a(io, "127.0.0.2", "id-a");
  Node b(io, "127.0.0.3", "id-b");
  a.dial(b);
  ASSERT_TRUE(run_passes(a, b, [&] {
    return a.net.advertised_by_connection.contains(b.net.listen_address) &&
           b.net.advertised_by_connection.size() == 1;
  }));
  // A's connection was dialed to B's listen address, so B's hello needs nothing more.
  EXPECT_EQ(a.net.advertised_by_connection.at(b.net.listen_address), b.net.listen_address);
  EXPECT_EQ(peer_keys(a.net), (std::vector<std::string>{b.net.listen_address}));
  // B holds A under the ephemeral key and parks A's hello until a connection to A registers.
  const std::string inbound = peer_keys(b.net).at(0);
  EXPECT_TRUE(inbound.starts_with("127.0.0.2:"));
  EXPECT_EQ(b.net.advertised_by_connection.at(inbound), a.net.listen_address);
  ASSERT_EQ(b.net.pending_hellos.size(), 1u);
  EXPECT_EQ(b.net.pending_hellos[0], (PendingHello{inbound, a.net.listen_address, "id-a"}));
  EXPECT_TRUE(
      b.net.known_addresses->with([&](auto& k) { return k.contains(a.net.listen_address); }));
  EXPECT_EQ(a.count(Kind::PeerConnected), 1u);
  EXPECT_EQ(b.count(Kind::PeerConnected), 1u);
  EXPECT_EQ(b.count(Kind::PeerHeight), 1u);
}

// A fresh connection's first request is answered at once: the dialing node asks as soon as it
// hears the other's height, and the accepting node answers on the connection the request came
// by. On several I/O threads, as the daemon runs them, over fresh connections again and again: a
// request that reached the main loop before its connection's registration was answered to no
// one, and its asker waited for its re-request.
TEST(DrainLoopbackTest, TheFirstRequestOverAFreshConnectionIsAnsweredAtOnce) {
  IoThread io(4);
  const auto answer = WireMessage::with_payload(WireMessage::Kind::BlockSyncResponse,
                                                core::to_bytes(BlockSyncResponse{{}, 500}));
  ASSERT_TRUE(answer.has_value());
  for (int round = 0; round < 10; ++round) {
    Node serving(io, "127.0.0.2", "id-serving");
    serving.net.live_height->store(500);
    Node follower(io, "127.0.0.3", "id-follower");
    ASSERT_TRUE(follower.net.dial_peer(serving.net.listen_address));
    std::size_t follower_seen = 0;
    std::size_t serving_seen = 0;
    bool asked = false;
    bool answered = false;
    const bool done = eventually(
        [&] {
          follower.pass();
          for (; follower_seen < follower.events.size(); ++follower_seen) {
            const NetworkEvent& event = follower.events[follower_seen];
            if (event.kind == Kind::PeerHeight && !asked) {
              follower.net.publish(kTopicBlockSyncRequest,
                                   core::to_bytes(BlockSyncRequest{1, 100}));
              asked = true;
            }
            if (event.kind == Kind::BlockSyncResponse) answered = true;
          }
          serving.pass();
          for (; serving_seen < serving.events.size(); ++serving_seen) {
            const NetworkEvent& event = serving.events[serving_seen];
            if (event.kind != Kind::BlockSyncRequest) continue;
            EXPECT_TRUE(serving.net.unicast(event.peer, *answer))
                << "round " << round << ": the request's connection " << event.peer
                << " is not in the table";
          }
          return answered;
        },
        3s);
    ASSERT_TRUE(done) << "round " << round << ": asked " << asked;
  }
}

TEST(DrainLoopbackTest, TwoConnectionsBetweenOnePairSettleOnTheOneTheSmallerNodeDialed) {
  IoThread io;
  Node a(io, "127.0.0.2", "id-a");  // "127.0.0.2:…" < "127.0.0.3:…": A's pair is smaller
  Node b(io, "127.0.0.3", "id-b");
  a.dial(b);
  b.dial(a);
  ASSERT_TRUE(run_passes(a, b,
                         [&] {
                           return a.count(Kind::PeerDisconnected) == 1 &&
                                  b.count(Kind::PeerDisconnected) == 1 && a.net.peers.size() == 1 &&
                                  b.net.peers.size() == 1;
                         }))
      << a.net.peers.size() << " " << b.net.peers.size();
  // A keeps the connection it dialed (held under B's listen address); B keeps the same
  // connection, held under A's ephemeral port.
  EXPECT_EQ(peer_keys(a.net), (std::vector<std::string>{b.net.listen_address}));
  const std::string kept_by_b = peer_keys(b.net).at(0);
  EXPECT_NE(kept_by_b, a.net.listen_address);
  EXPECT_TRUE(kept_by_b.starts_with("127.0.0.2:"));
  EXPECT_TRUE(a.net.pending_hellos.empty());
  EXPECT_TRUE(b.net.pending_hellos.empty());
  // The survivor still carries traffic both ways.
  a.net.publish(kTopicBlocks, core::Bytes{7});
  b.net.publish(kTopicTransactions, core::Bytes{8});
  ASSERT_TRUE(run_passes(
      a, b, [&] { return b.count(Kind::Block) == 1 && a.count(Kind::Transaction) == 1; }));
}

TEST(DrainLoopbackTest, PeerExchangeLeadsTheOtherNodeToDial) {
  IoThread io;
  Node a(io, "127.0.0.2", "id-a");
  Node b(io, "127.0.0.3", "id-b");
  // An address only A knows.
  tcp::acceptor c(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.4"), 0));
  c.non_blocking(true);
  const std::string c_address = "127.0.0.4:" + std::to_string(c.local_endpoint().port());
  a.dial(b);
  ASSERT_TRUE(run_passes(a, b, [&] { return b.net.peers.size() == 1 && a.net.peers.size() == 1; }));
  a.net.known_addresses->with([&](auto& k) { return k.insert(c_address); });
  a.clock.advance(30s);
  ASSERT_TRUE(run_passes(a, b, [&] { return b.net.peers.contains(c_address); }));
  EXPECT_TRUE(b.net.known_addresses->with([&](auto& k) { return k.contains(c_address); }));
  // B's own address came back in the list and was not dialed.
  EXPECT_FALSE(
      b.net.pending_dials->with([&](auto& p) { return p.contains(b.net.listen_address); }));
  boost::system::error_code ec;
  tcp::socket accepted = c.accept(ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Addresses a peer lists are a stranger's word: a few dials at a time, a few a minute, the rest
// of a list dropped.
TEST(DrainLoopbackTest, DialsOnAPeersWordAreFewAndPaced) {
  IoThread io;
  Node a(io, "127.0.0.2", "id-a");
  // Nothing listens there: each dial fails at once.
  std::vector<std::string> listed;
  for (int i = 1; i <= 20; ++i) listed.push_back("127.0.1." + std::to_string(i) + ":9");
  const std::set<std::string> first_eight(listed.begin(), listed.begin() + 8);
  const auto tried = [&] {
    return a.net.dial_failures->with([](auto& failures) {
      std::set<std::string> addresses;
      for (const auto& [address, at] : failures) addresses.insert(address);
      return addresses;
    });
  };
  const auto in_flight = [&] {
    return a.net.pending_dials->with([](auto& p) { return p.size(); });
  };
  // A dial that fails gives its slot back at once, so a pass on a loaded machine may start more
  // than four, one after another; never more than four at a time, and eight in the minute.
  const auto spend_the_minute = [&] {
    for (int round = 0; round < 3; ++round) {
      a.net.channels.peer_lists.send(listed);
      a.pass();
      EXPECT_LE(in_flight(), kMaxListedDialsInFlight) << round;
      EXPECT_TRUE(eventually([&] {
        return in_flight() == 0 && a.net.listed_dial_slots->held() == 0;
      })) << round;
    }
  };
  // Four, four more, then the minute's eight are spent.
  spend_the_minute();
  EXPECT_EQ(tried(), first_eight);

  a.clock.advance(61s);  // the failures age out and a new minute begins
  // The same eight again: had their failures stayed, the next eight would have been dialed.
  spend_the_minute();
  EXPECT_EQ(tried(), first_eight);
}

// A name is judged by the addresses it resolves to: one that leads to a banned address is not
// connected to.
TEST(DrainLoopbackTest, ANameThatResolvesToABannedAddressIsNotConnected) {
  IoThread io;
  Node a(io, "127.0.0.2", "id-a");
  testing::Listener listener(io.io());
  a.net.bans->ban("127.0.0.1", *a.clock.now + 1h);
  const std::string address = "localhost:" + std::to_string(listener.port());
  ASSERT_TRUE(a.net.dial_peer(address));
  EXPECT_TRUE(eventually(
      [&] { return a.net.dial_failures->with([&](auto& f) { return f.contains(address); }); }));
  EXPECT_FALSE(listener.has_waiting());
  a.pass();
  EXPECT_TRUE(a.net.peers.empty());
}

// A listener whose queue is full and which never accepts: a dial to it hangs in the system, so
// only the dial's own deadline ends it.
TEST(DrainLoopbackTest, ADialThatNeverConnectsFailsAtItsDeadline) {
  IoThread io;
  ConnectionTimings timings;
  timings.dial = 300ms;
  Node a(io, "127.0.0.2", "id-a", timings);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  tcp::endpoint at(asio::ip::make_address("127.0.0.9"), 0);
  ASSERT_EQ(::bind(listener, at.data(), static_cast<socklen_t>(at.size())), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
  at.resize(bound_size);
  std::memcpy(at.data(), &bound, bound_size);
  // Connects that fill the queue, never waited for.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    // A non-blocking connect answers EINPROGRESS; the listener's queue is what it fills.
    (void)::connect(fillers.back(), at.data(), static_cast<socklen_t>(at.size()));
  }
  const std::string address = "127.0.0.9:" + std::to_string(at.port());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.net.dial_peer(address));
  EXPECT_TRUE(
      eventually([&] { return a.net.pending_dials->with([](auto& p) { return p.empty(); }); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(a.net.dial_failures->with([&](auto& f) { return f.contains(address); }));
  a.pass();
  EXPECT_TRUE(a.net.peers.empty());
  for (const int filler : fillers) ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace orvane::network
