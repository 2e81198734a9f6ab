// Connection tasks on loopback sockets: two nodes in one process, or one node and a peer driven
// by hand to check the bytes on the wire.
#include "network/connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/allocations.h"
#include "fixtures/bytes.h"

#include "network/loopback.h"
#include "network/p2p_network.h"
#include "network/session_cipher.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

using fixtures::allocated_bytes;
using fixtures::hx;
using fixtures::kAllocatorCounts;

using namespace std::chrono_literals;
using testing::eventually;
using testing::Inbox;
using testing::IoThread;
using testing::Listener;
using testing::LogCapture;
using testing::RawPeer;
using EventKind = NetworkEvent::Kind;
using Kind = WireMessage::Kind;

struct Node {
  Node(IoThread& io, std::optional<std::string> token, ConnectionTimings timings = {})
      : net(io.io().get_executor(),
            P2pSetup{"127.0.0.1:1", make_node_id(), std::move(token), {}, 50, timings}) {}

  void collect() { inbox.collect(net.channels); }
  // Enters the connections that dial tasks registered into the peer table, as the main loop does.
  void register_connections() {
    for (auto& s : inbox.registrations) net.peers.emplace(s.peer, s.sender);
    inbox.registrations.clear();
  }
  // Registers an accepted socket the way the accept loop does.
  std::string accept_from(Listener& listener, std::uint64_t height) {
    auto socket = listener.accept();
    EXPECT_TRUE(socket.has_value());
    if (!socket) return {};
    enable_nodelay(*socket);
    net.connection_count->increment();
    Registration r = register_connection(std::move(*socket),
                                         ConnectionSetup{net.channels,
                                                         net.auth_token,
                                                         Role::Acceptor,
                                                         net.shared_advertised_address->copy(),
                                                         net.node_id,
                                                         net.connection_count,
                                                         height,
                                                         net.timings,
                                                         {},
                                                         {},
                                                         {},
                                                         {}});
    net.peers.emplace(r.peer, r.sender);
    return r.peer;
  }

  P2pNetwork net;
  Inbox inbox;
};

// The socket of this process whose own address is `peer`'s remote one: the node's end of a
// connection the test holds the other end of; -1 when there is none.
int local_end_of(int peer) {
  sockaddr_storage wanted{};
  socklen_t wanted_size = sizeof wanted;
  if (::getpeername(peer, reinterpret_cast<sockaddr*>(&wanted), &wanted_size) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage own{};
    socklen_t own_size = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0) continue;
    if (own_size == wanted_size && std::memcmp(&own, &wanted, own_size) == 0) return fd;
  }
  return -1;
}

// Bytes that reached a socket and were not read yet.
int unread_bytes(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Bytes written to a socket that the other end has not acknowledged yet.
int unacknowledged_bytes(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Bytes written to a socket that could not even be sent yet: the other end has no room for them.
int unsent_bytes(int fd) {
  int n = -1;
  return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

// A frame length prefix announcing `length` body bytes.
core::Bytes testing_frame_header(std::uint32_t length) {
  const auto prefix = frame_length_prefix(length);
  return core::Bytes(prefix.begin(), prefix.end());
}

class PeerPairTest : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(PeerPairTest, NodesAnnounceGossipAndDisconnectOnce) {
  IoThread io;
  Listener listener(io.io());
  Node a(io, GetParam());
  Node b(io, GetParam());
  a.net.announced_height = 5;

  a.net.dial_peer(listener.address());
  const std::string a_as_seen_by_b = b.accept_from(listener, 7);
  ASSERT_TRUE(eventually([&] {
    a.collect();
    b.collect();
    return a.inbox.first(EventKind::PeerHeight) && b.inbox.first(EventKind::PeerHeight) &&
           !a.inbox.registrations.empty() && !b.inbox.hellos.empty() && !b.inbox.peer_lists.empty();
  }));
  ASSERT_EQ(a.inbox.registrations.size(), 1u);
  EXPECT_EQ(a.inbox.registrations[0].peer, listener.address());
  a.register_connections();

  EXPECT_EQ(a.inbox.first(EventKind::PeerConnected)->peer, listener.address());
  EXPECT_EQ(a.inbox.first(EventKind::PeerHeight)->height, 7u);
  EXPECT_EQ(b.inbox.first(EventKind::PeerConnected)->peer, a_as_seen_by_b);
  EXPECT_EQ(b.inbox.first(EventKind::PeerHeight)->height, 5u);
  // A advertises 127.0.0.1:1, which a node never announces.
  EXPECT_EQ(b.inbox.hellos[0], (HelloItem{a_as_seen_by_b, "", a.net.node_id}));
  // The dialer's first peer list holds what it knew: the address it dialed.
  EXPECT_EQ(b.inbox.peer_lists[0], std::vector<std::string>{listener.address()});
  EXPECT_EQ(a.net.connection_count->value(), 1u);
  EXPECT_EQ(b.net.connection_count->value(), 1u);

  // Gossip one way, a large unicast the other.
  a.net.publish(kTopicBlocks, core::Bytes{1, 2, 3});
  const core::Bytes big(1 << 20, 0x5C);
  ASSERT_TRUE(b.net.unicast(a_as_seen_by_b, *WireMessage::with_payload(Kind::Transaction, big)));
  ASSERT_TRUE(
      b.net.unicast(a_as_seen_by_b, *WireMessage::with_payload(Kind::SnapshotRequest, {4})));
  ASSERT_TRUE(eventually([&] {
    a.collect();
    b.collect();
    return b.inbox.first(EventKind::Block) && a.inbox.first(EventKind::SnapshotRequest);
  }));
  EXPECT_EQ(b.inbox.first(EventKind::Block)->bytes, core::Bytes({1, 2, 3}));
  EXPECT_EQ(b.inbox.first(EventKind::Block)->peer, a_as_seen_by_b);
  ASSERT_NE(a.inbox.first(EventKind::Transaction), nullptr);
  EXPECT_EQ(a.inbox.first(EventKind::Transaction)->bytes, big);
  EXPECT_EQ(a.inbox.first(EventKind::Transaction)->peer, listener.address());
  EXPECT_EQ(a.inbox.first(EventKind::SnapshotRequest)->peer, listener.address());
  EXPECT_EQ(a.inbox.first(EventKind::SnapshotRequest)->bytes, core::Bytes{4});

  // Dropping the peer from A's table closes its queue and ends both sides, each exactly once.
  a.net.peers.clear();
  ASSERT_TRUE(eventually([&] {
    a.collect();
    b.collect();
    return a.inbox.count(EventKind::PeerDisconnected) == 1 &&
           b.inbox.count(EventKind::PeerDisconnected) == 1 &&
           a.net.connection_count->value() == 0 && b.net.connection_count->value() == 0;
  }));
  // B learns of it at its next broadcast.
  b.net.publish(kTopicTransactions, core::Bytes{1});
  EXPECT_TRUE(b.net.peers.empty());
  // No event is due any more, so only a span of time can show that no second one comes.
  std::this_thread::sleep_for(50ms);
  a.collect();
  b.collect();
  EXPECT_EQ(a.inbox.count(EventKind::PeerDisconnected), 1u);
  EXPECT_EQ(b.inbox.count(EventKind::PeerDisconnected), 1u);
  EXPECT_EQ(a.inbox.count(EventKind::PeerConnected), 1u);
}

// A sync answer is decoded once, where it arrives: the early header checks and the main loop get
// the same decoded blocks, and the bytes are not kept beside them. One that does not decode goes
// on as bytes, for the main loop to refuse, and is not handed to the early checks.
TEST(ConnectionTest, ABlockSyncResponseIsDecodedOnceWhereItArrivesAndReachesTheMainLoopDecoded) {
  IoThread io;
  Listener listener(io.io());
  Node a(io, std::nullopt);
  Node b(io, std::nullopt);
  std::mutex lock;
  std::vector<BlockSyncResponse> handed;
  a.net.channels.sync_response_arrived = [&](const BlockSyncResponse& response) {
    std::lock_guard guard(lock);
    handed.push_back(response);
  };
  a.net.dial_peer(listener.address());
  const std::string a_as_seen_by_b = b.accept_from(listener, 7);
  ASSERT_TRUE(eventually([&] {
    a.collect();
    return a.inbox.first(EventKind::PeerHeight) != nullptr;
  }));
  core::Block second = core::Block::genesis();
  second.header.height = 1;
  const BlockSyncResponse sent{{core::Block::genesis(), second}, 9};
  ASSERT_TRUE(b.net.unicast(
      a_as_seen_by_b, *WireMessage::with_payload(Kind::BlockSyncResponse, core::to_bytes(sent))));
  ASSERT_TRUE(
      b.net.unicast(a_as_seen_by_b, *WireMessage::with_payload(Kind::BlockSyncResponse, {2, 3})));
  ASSERT_TRUE(eventually([&] {
    a.collect();
    return a.inbox.count(EventKind::BlockSyncResponse) == 2;
  }));
  std::vector<const NetworkEvent*> answers;
  for (const NetworkEvent& event : a.inbox.events) {
    if (event.kind == EventKind::BlockSyncResponse) answers.push_back(&event);
  }
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0]->sync_response.has_value());
  EXPECT_EQ(*answers[0]->sync_response, sent);
  EXPECT_TRUE(answers[0]->bytes.empty());
  EXPECT_FALSE(answers[1]->sync_response.has_value());
  EXPECT_EQ(answers[1]->bytes, core::Bytes({2, 3}));
  std::lock_guard guard(lock);
  EXPECT_EQ(handed, std::vector<BlockSyncResponse>{sent});
}

INSTANTIATE_TEST_SUITE_P(PlainAndAuthenticated, PeerPairTest,
                         ::testing::Values(std::nullopt, std::optional<std::string>("same-token")),
                         [](const auto& info) { return info.param ? "Token" : "Plain"; });

TEST(ConnectionTest, DifferentTokensFailWithoutConnecting) {
  LogCapture log;
  IoThread io;
  Listener listener(io.io());
  Node a(io, "token-one");
  Node b(io, "token-two");
  a.net.dial_peer(listener.address());
  const std::string a_as_seen_by_b = b.accept_from(listener, 1);
  ASSERT_TRUE(eventually([&] {
    a.collect();
    b.collect();
    return a.inbox.count(EventKind::PeerDisconnected) == 1 &&
           b.inbox.count(EventKind::PeerDisconnected) == 1 &&
           a.net.connection_count->value() == 0 && b.net.connection_count->value() == 0;
  }));
  EXPECT_EQ(a.inbox.count(EventKind::PeerConnected), 0u);
  EXPECT_EQ(b.inbox.count(EventKind::PeerConnected), 0u);
  EXPECT_TRUE(b.inbox.hellos.empty());
  EXPECT_TRUE(log.contains("(Network) auth handshake with " + a_as_seen_by_b +
                           " failed: auth response mismatch"));
  bool dialer_warned = false;
  for (const auto& line : log.lines()) {
    dialer_warned |=
        line.level == spdlog::level::warn &&
        line.text.starts_with("(Network) auth handshake with " + listener.address() + " failed: ");
  }
  EXPECT_TRUE(dialer_warned);
}

// The dialing node against a peer that plays the acceptor by hand.
struct RawAcceptorFixture : ::testing::Test {
  IoThread io;
  Listener listener{io.io()};
  std::optional<Node> node;
  std::optional<RawPeer> raw;

  void connect(std::optional<std::string> token, ConnectionTimings timings = {},
               std::shared_ptr<FrameBudget> frame_budget = nullptr) {
    node.emplace(io, std::move(token), timings);
    if (frame_budget) node->net.channels.frame_budget = std::move(frame_budget);
    node->net.announced_height = 11;
    node->net.dial_peer(listener.address());
    auto socket = listener.accept();
    ASSERT_TRUE(socket.has_value());
    raw.emplace(std::move(*socket));
  }
  bool ended() {
    return eventually([&] {
      node->collect();
      return node->inbox.count(EventKind::PeerDisconnected) == 1 &&
             node->net.connection_count->value() == 0;
    });
  }
};

// An operator whose bootnode is down should read why its dials fail, not only that they are made.
TEST(ConnectionTest, AFailedDialIsLoggedWithItsReason) {
  LogCapture log;
  IoThread io;
  std::string address;
  {
    Listener closed(io.io());
    address = closed.address();
  }
  Node a(io, std::nullopt);
  a.net.dial_peer(address);
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : log.lines()) {
      if (line.level == spdlog::level::warn &&
          line.text == "(Network) Failed to dial " + address + ": Connection refused") {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(RawAcceptorFixture, HandshakeAndCipherOnTheWire) {
  const std::string token = "wire-token";
  connect(token);

  auto challenge = raw->read_plain();
  ASSERT_TRUE(challenge.has_value());
  ASSERT_EQ(challenge->kind(), Kind::AuthChallenge);
  const Nonce32 nd = std::get<WireMessage::Digest<Kind::AuthChallenge>>(challenge->value).bytes;
  Nonce32 na;
  na.fill(0x77);
  raw->write_plain({WireMessage::Digest<Kind::AuthChallenge>{na}});
  auto response = raw->read_plain();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(*response, (WireMessage{WireMessage::Digest<Kind::AuthResponse>{
                           handshake_mac(token, kDialerToAcceptorTag, nd, na)}}));
  raw->write_plain({WireMessage::Digest<Kind::AuthResponse>{
      handshake_mac(token, kAcceptorToDialerTag, nd, na)}});

  // Everything after the handshake is encrypted, the dialer sending with the "up" key from 0.
  const SessionKeys keys = derive_session_keys(token, nd, na);
  ReceiveCipher from_node(keys.up);
  SendCipher to_node(keys.down);
  auto next_plain = [&]() -> std::optional<WireMessage> {
    auto body = raw->read_body();
    if (!body) return std::nullopt;
    auto plaintext = from_node.decrypt(*body);
    if (!plaintext) return std::nullopt;
    auto m = WireMessage::decode(*plaintext);
    return m ? std::optional<WireMessage>(*m) : std::nullopt;
  };
  EXPECT_EQ(next_plain(), WireMessage::height_of(11));
  auto hello = next_plain();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->kind(), Kind::PeerHello);
  EXPECT_EQ(from_node.expected_nonce(), 2u);

  const core::Bytes ping_frame = encode_frame(to_node.encrypt(WireMessage::ping().to_bytes()));
  raw->write_raw(ping_frame);
  // The dialer also queued its peer list; a Pong follows the ping.
  bool got_pong = false;
  for (int i = 0; i < 3 && !got_pong; ++i) {
    auto m = next_plain();
    ASSERT_TRUE(m.has_value());
    got_pong = m->kind() == Kind::Pong;
  }
  EXPECT_TRUE(got_pong);
  ASSERT_TRUE(eventually([&] {
    node->collect();
    return node->inbox.count(EventKind::PeerConnected) == 1;
  }));

  // The same frame again is a replay: the node ends the connection.
  raw->write_raw(ping_frame);
  EXPECT_TRUE(ended());
  EXPECT_TRUE(raw->closed_by_peer());
}

TEST_F(RawAcceptorFixture, HandshakeFailures) {
  struct Case {
    std::string name;
    std::function<void(RawPeer&)> acceptor;
    std::string error;
    std::chrono::milliseconds bound = std::chrono::seconds(10);
  };
  const std::vector<Case> cases = {
      {"silent peer", [](RawPeer&) {}, "auth handshake timeout", std::chrono::milliseconds(300)},
      {"peer without token", [](RawPeer& p) { p.write_plain(WireMessage::height_of(3)); },
       "expected AuthChallenge"},
      // Before the token is proven no frame may be larger than the largest introduction.
      {"oversized frame", [](RawPeer& p) { p.write_raw(testing_frame_header(2000)); },
       "message too large: 2000"},
      {"frame just over the bound",
       [](RawPeer& p) { p.write_raw(testing_frame_header(kMaxPreHandshakeFrameBody + 1)); },
       "message too large: " + std::to_string(kMaxPreHandshakeFrameBody + 1)},
      {"wrong response",
       [](RawPeer& p) {
         Nonce32 na{};
         p.write_plain({WireMessage::Digest<Kind::AuthChallenge>{na}});
         p.write_plain({WireMessage::Digest<Kind::AuthResponse>{}});
       },
       "auth response mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    connect("t", ConnectionTimings{std::chrono::seconds(20), c.bound});
    c.acceptor(*raw);
    ASSERT_TRUE(ended());
    EXPECT_EQ(node->inbox.count(EventKind::PeerConnected), 0u);
    EXPECT_TRUE(log.contains("(Network) auth handshake with " + listener.address() +
                             " failed: " + c.error));
    raw.reset();
    node.reset();
  }
}

TEST_F(RawAcceptorFixture, IdleConnectionPingsAndKeepsHalfReadFrames) {
  connect(std::nullopt,
          ConnectionTimings{std::chrono::milliseconds(200), std::chrono::seconds(10)});
  EXPECT_EQ(raw->read_plain(), WireMessage::height_of(11));
  ASSERT_EQ(raw->read_plain()->kind(), Kind::PeerHello);
  ASSERT_EQ(raw->read_plain()->kind(), Kind::PeerList);
  // Nothing else is sent: the next frame is the keepalive, then another one.
  EXPECT_EQ(raw->read_plain(), WireMessage::ping());
  EXPECT_EQ(raw->read_plain(), WireMessage::ping());

  // A frame that arrives in two halves with keepalives in between is still delivered whole.
  raw->write_plain(WireMessage::height_of(7));
  const core::Bytes frame =
      encode_frame(WireMessage::with_payload(Kind::PozResult, core::Bytes(3000, 0x42))->to_bytes());
  raw->write_raw(core::Bytes(frame.begin(), frame.begin() + 1500));
  EXPECT_EQ(raw->read_plain(), WireMessage::ping());
  raw->write_raw(core::Bytes(frame.begin() + 1500, frame.end()));
  raw->write_plain(WireMessage::ping());
  ASSERT_TRUE(eventually([&] {
    node->collect();
    return node->inbox.first(EventKind::PozResult) != nullptr;
  }));
  EXPECT_EQ(node->inbox.first(EventKind::PozResult)->bytes, core::Bytes(3000, 0x42));
  bool got_pong = false;
  for (int i = 0; i < 5 && !got_pong; ++i) got_pong = raw->read_plain() == WireMessage::pong();
  EXPECT_TRUE(got_pong);

  // An Auth outside a handshake changes nothing.
  raw->write_plain(*WireMessage::with_payload(Kind::Auth, {1}));
  raw->write_plain(WireMessage::height_of(99));
  ASSERT_TRUE(eventually([&] {
    node->collect();
    return node->inbox.count(EventKind::PeerHeight) == 2;
  }));
  EXPECT_EQ(node->inbox.events.back().height, 99u);
  EXPECT_EQ(node->inbox.count(EventKind::PeerDisconnected), 0u);
}

TEST_F(RawAcceptorFixture, APeerThatPingsAndNeverReadsGetsAtMostAFewPongsQueued) {
  if (!kAllocatorCounts)
    GTEST_SKIP() << "allocations are not counted under the sanitizer's allocator";
  connect(std::nullopt);
  EXPECT_EQ(raw->read_plain(), WireMessage::height_of(11));
  ASSERT_EQ(raw->read_plain()->kind(), Kind::PeerHello);
  ASSERT_EQ(raw->read_plain()->kind(), Kind::PeerList);
  const int node_end = local_end_of(raw->native_handle());
  ASSERT_GE(node_end, 0);

  // 32 MiB of Pings, as fast as the node takes them, and not one Pong read back. Each Ping is
  // eight bytes; an unbounded reply queue would hold several times that.
  const core::Bytes one = encode_frame(WireMessage::ping().to_bytes());
  core::Bytes burst;
  for (int i = 0; i < 8192; ++i) burst.insert(burst.end(), one.begin(), one.end());
  const std::size_t before = allocated_bytes();
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (sent < (std::size_t{32} << 20) && std::chrono::steady_clock::now() < until) {
    const ssize_t n =
        ::send(raw->native_handle(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  // What arrived is taken in: the node has read every byte sent, or it holds off reading because
  // its Pongs cannot leave while the peer reads none.
  ASSERT_TRUE(eventually([&] {
    return (unacknowledged_bytes(raw->native_handle()) == 0 && unread_bytes(node_end) == 0) ||
           unsent_bytes(node_end) > 0;
  }));
  const std::size_t after = allocated_bytes();
  EXPECT_GT(sent, 0u);
  EXPECT_LT(after - std::min(after, before), std::size_t{8} << 20)
      << sent << " bytes of Pings sent";
  node->collect();
  EXPECT_EQ(node->inbox.count(EventKind::PeerDisconnected), 0u);
}

// A peer that floods gossip faster than the main loop takes it: the node keeps at most the
// connection's share waiting, stops reading the socket, and reads on once the share is taken.
TEST_F(RawAcceptorFixture, AGossipFloodWaitsInTheSocketNotInTheNode) {
  connect(std::nullopt);
  ASSERT_EQ(raw->read_plain(), WireMessage::height_of(11));
  const InboundLimits limits = node->net.channels.inbound_gate->limits();

  // 200-byte Transactions that decode to nothing; the main loop does not drain while they come.
  const core::Bytes one = encode_frame(
      WireMessage::with_payload(Kind::Transaction, core::Bytes(200, 0xee))->to_bytes());
  core::Bytes burst;
  for (int i = 0; i < 4096; ++i) burst.insert(burst.end(), one.begin(), one.end());
  std::size_t sent = 0;
  auto flood = [&](std::chrono::steady_clock::duration bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    auto last_progress = std::chrono::steady_clock::now();
    // Until the node has stopped taking bytes for a while, or 64 MiB went out.
    while (sent < (std::size_t{64} << 20) && std::chrono::steady_clock::now() < until &&
           std::chrono::steady_clock::now() - last_progress < 500ms) {
      // A partial send goes on where it stopped, so the frames stay whole.
      const std::size_t at = sent % burst.size();
      const ssize_t n = ::send(raw->native_handle(), burst.data() + at, burst.size() - at,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        last_progress = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  };
  flood(10s);
  // What arrived is taken in: the node holds the connection's share and waits for the main loop.
  ASSERT_TRUE(eventually([&] {
    return node->net.channels.inbound_gate->waiting_items() >= limits.items_per_connection;
  }));
  EXPECT_LE(node->net.channels.inbound_gate->waiting_items(), limits.items_per_connection);
  // The kernel's socket buffers hold what the node has not read; nothing near 64 MiB.
  EXPECT_LT(sent, std::size_t{24} << 20);

  std::vector<NetworkEvent> first = node->net.channels.events.drain();
  std::size_t transactions = 0;
  for (const NetworkEvent& e : first) transactions += e.kind == EventKind::Transaction ? 1 : 0;
  EXPECT_LE(transactions, limits.items_per_connection);
  EXPECT_GT(transactions, 0u);
  first.clear();

  // The share was taken: the connection reads on, the flood goes on, and the peer stays.
  flood(2s);
  ASSERT_TRUE(eventually([&] {
    for (const NetworkEvent& e : node->net.channels.events.drain()) {
      EXPECT_NE(e.kind, EventKind::PeerDisconnected);
      if (e.kind == EventKind::Transaction) return true;
    }
    return false;
  }));
}

// An established peer that only keeps the connection up (Pings, hellos, peer lists) is closed
// after the idle time; one that states its height now and then stays.
TEST_F(RawAcceptorFixture, AnEstablishedPeerThatSendsNothingUsefulIsClosed) {
  testing::LogCapture log;
  ConnectionTimings timings;
  timings.keepalive = 100ms;
  timings.idle = 600ms;
  for (const bool states_height : {false, true}) {
    connect(std::nullopt, timings);
    ASSERT_EQ(raw->read_plain(), WireMessage::height_of(11));
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
      raw->write_plain(states_height ? WireMessage::height_of(5) : WireMessage::ping());
      raw->write_plain(WireMessage{WireMessage::PeerList{{"203.0.113.1:30333"}}});
      std::this_thread::sleep_for(100ms);
    }
    if (states_height) {
      node->collect();
      EXPECT_EQ(node->inbox.count(EventKind::PeerDisconnected), 0u);
    } else {
      EXPECT_TRUE(ended());
    }
    raw.reset();
    node.reset();
  }
  std::size_t closed_as_idle = 0;
  for (const auto& line : log.lines()) {
    closed_as_idle += line.text.find("sent nothing useful for 0s; closing") != std::string::npos;
  }
  EXPECT_EQ(closed_as_idle, 1u);
}

// A peer that completes no frame within the silence bound is closed, however many bytes it
// trickles; one that sends whole frames, even only keepalives, stays.
TEST_F(RawAcceptorFixture, APeerThatSendsNoWholeFrameIsClosed) {
  struct Case {
    std::string name;
    std::function<void(RawPeer&, int)> step;  // every 50 ms
    bool closed;
  };
  const core::Bytes unfinished = encode_frame(WireMessage::height_of(1).to_bytes());
  const std::vector<Case> cases = {
      {"says nothing more", [](RawPeer&, int) {}, true},
      {"trickles a frame it never finishes",
       [&](RawPeer& p, int i) { p.write_raw({unfinished[static_cast<std::size_t>(i) % 4]}); },
       true},
      {"pings", [](RawPeer& p, int) { p.write_plain(WireMessage::ping()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    ConnectionTimings timings;
    timings.keepalive = 100ms;
    timings.silence = 400ms;
    connect(std::nullopt, timings);
    raw->write_plain(WireMessage::height_of(5));  // established, so only the silence bound applies
    for (int i = 0; i < 24; ++i) {
      c.step(*raw, i);
      std::this_thread::sleep_for(50ms);
    }
    if (c.closed) {
      EXPECT_TRUE(ended());
    } else {
      node->collect();
      EXPECT_EQ(node->inbox.count(EventKind::PeerDisconnected), 0u);
    }
    EXPECT_EQ(
        log.contains("(Network) " + listener.address() + " sent no whole frame for 0s; closing"),
        c.closed);
    raw.reset();
    node.reset();
  }
}

// The node's keepalive follows what it writes, not what it reads: a peer that talks all the time
// still hears a Ping each period, so it never finds the node silent.
TEST_F(RawAcceptorFixture, ANodeThatOnlyListensStillPings) {
  ConnectionTimings timings;
  timings.keepalive =
      400ms;  // far above the gaps between the peer's frames, even on a busy machine
  connect(std::nullopt, timings);
  // The main loop keeps taking what arrives, so the node never stops reading.
  std::jthread talker([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      raw->write_plain(WireMessage::height_of(5));
      node->collect();
      std::this_thread::sleep_for(20ms);
    }
  });
  bool pinged = false;
  for (int i = 0; i < 20 && !pinged; ++i) {
    auto m = raw->read_plain();
    if (!m) break;
    pinged = *m == WireMessage::ping();
  }
  talker.request_stop();
  talker.join();
  EXPECT_TRUE(pinged);
}

// What a peer may make the node hold of a frame it has not finished: before it introduced
// itself, no more than the largest introduction; after, no more than its source's share.
TEST_F(RawAcceptorFixture, FramesInProgressAreBoundedBeforeTheirBodiesAreHeld) {
  constexpr std::size_t kShare = 1 << 20;
  struct Case {
    std::string name;
    bool introduces;       // a Height first
    std::uint32_t length;  // the announced body
    std::size_t sent;      // of the body
    bool cut;
  };
  const std::vector<Case> cases = {
      {"a stranger's 64 MiB frame", false, 64u << 20, 256 << 10, true},
      {"a stranger's 2 KiB transaction", false, 2048, 1024, true},
      {"an introduced peer over its source's share", true, 2u << 20, 1536 << 10, true},
      {"an introduced peer within its share", true, 512u << 10, 512 << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<FrameBudget>(FrameBudgetLimits{kShare, 4 * kShare});
    // Far beyond the raw peer's read timeout: a cut must come from the frame, not a timer.
    ConnectionTimings timings;
    timings.establish = 120s;
    connect(std::nullopt, timings, budget);
    ASSERT_EQ(raw->read_plain(), WireMessage::height_of(11));
    if (c.introduces) raw->write_plain(WireMessage::height_of(3));
    // A Transaction whose body holds the announced length, sent as far as the case says.
    core::Bytes stream = testing_frame_header(c.length);
    const core::Bytes head = hx("01000000");
    stream.insert(stream.end(), head.begin(), head.end());
    // The u64 length of the body's byte string, widened first: shifting the u32 by 32 or more
    // bits is undefined.
    const std::uint64_t body_length = c.length - 12;
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::uint8_t>(body_length >> (8 * i)));
    stream.resize(4 + c.sent, 0x42);
    raw->write_raw(stream);
    if (c.cut) {
      EXPECT_TRUE(ended());
      EXPECT_TRUE(raw->closed_by_peer());
    } else {
      ASSERT_TRUE(eventually([&] {
        node->collect();
        return node->inbox.first(EventKind::Transaction) != nullptr;
      }));
      EXPECT_EQ(node->inbox.count(EventKind::PeerDisconnected), 0u);
    }
    EXPECT_LE(budget->held_by("127.0.0.1"),
              c.introduces ? kShare : std::size_t{kMaxPreHandshakeFrameBody});
    raw.reset();
    node.reset();
    // The reader gives its frame back as it unwinds on the I/O thread, which may come just after
    // the disconnection is told: what is held must drain, not be held for good.
    EXPECT_TRUE(eventually([&] { return budget->held_in_all() == 0; }))
        << budget->held_in_all() << " bytes still held";
  }
}

}  // namespace
}  // namespace orvane::network
