// Misbehaviour scoring and bans: points per source address, the cut at the ban score, and the
// accept loop refusing a banned source until its ban has passed.
#include "network/misbehaviour.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "network/inbound.h"
#include "network/loopback.h"
#include "network/p2p_network.h"

namespace orvane::network {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::eventually;
using testing::IoThread;
using testing::RawPeer;
using EventKind = NetworkEvent::Kind;

TEST(MisbehaviourTest, SourcesOfConnectionKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"198.51.100.7:30333", "198.51.100.7"},
      {"[2001:db8::1]:30333", "2001:db8::1"},
      {"198.51.100.7", "198.51.100.7"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& [peer, source] : cases) EXPECT_EQ(source_of_peer(peer), source) << peer;
}

TEST(MisbehaviourTest, PointsGatherPerSourceUntilTheBanScore) {
  struct Case {
    std::string name;
    std::vector<Misbehaviour> reports;
    std::size_t cut_at;  // the report that reaches the score (1-based), 0 for none
  };
  const std::vector<Case> cases = {
      {"one refused block", {Misbehaviour::RefusedBlock}, 0},
      {"two refused blocks", {Misbehaviour::RefusedBlock, Misbehaviour::RefusedBlock}, 2},
      {"transactions, then a refused block",
       {Misbehaviour::InvalidTransaction, Misbehaviour::InvalidTransaction,
        Misbehaviour::InvalidTransaction, Misbehaviour::InvalidTransaction,
        Misbehaviour::InvalidTransaction, Misbehaviour::RefusedBlock},
       6},
      {"nine invalid transactions", std::vector<Misbehaviour>(9, Misbehaviour::InvalidTransaction),
       0},
      {"ten invalid transactions", std::vector<Misbehaviour>(10, Misbehaviour::InvalidTransaction),
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MisbehaviourScores scores;
    std::size_t cut_at = 0;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      if (scores.add("198.51.100.7", misbehaviour_points(c.reports[i])) && cut_at == 0)
        cut_at = i + 1;
      // Another source's points are its own.
      EXPECT_EQ(scores.score("198.51.100.8"), 0u);
    }
    EXPECT_EQ(cut_at, c.cut_at);
  }
}

TEST(MisbehaviourTest, BansEndAndTheirTableIsBounded) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  SourceBans bans;
  bans.ban("198.51.100.7", t0 + kMisbehaviourBanPeriod);
  EXPECT_TRUE(bans.banned("198.51.100.7", t0));
  EXPECT_TRUE(bans.banned("198.51.100.7", t0 + kMisbehaviourBanPeriod - 1s));
  EXPECT_FALSE(bans.banned("198.51.100.7", t0 + kMisbehaviourBanPeriod));
  EXPECT_FALSE(bans.banned("198.51.100.8", t0));
  for (std::size_t i = 0; i < kMaxBannedSources + 10; ++i)
    bans.ban("203.0.113." + std::to_string(i), t0 + 2h);
  EXPECT_EQ(bans.size(), kMaxBannedSources);
  // The ban that ended first made room.
  EXPECT_FALSE(bans.banned("198.51.100.7", t0));
}

// A node's P2P layer and its accept loop, with a clock the test moves.
struct ListeningNode {
  explicit ListeningNode(IoThread& io)
      : net(io.io().get_executor(),
            P2pSetup{
                "127.0.0.1:1", make_node_id(), std::nullopt, {}, 50, {}, [this] { return now(); }}),
        acceptor(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        io(io) {
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io.io(),
                   accept_inbound_connections(std::move(acceptor), inbound_accept_state(net, true)),
                   asio::detached);
  }
  std::chrono::steady_clock::time_point now() const { return start + offset.load(); }

  RawPeer connect(const std::string& source) {
    tcp::socket socket(io.io());
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return RawPeer(std::move(socket));
  }
  // What the main loop does with registrations, and the keys of the connections of `source`.
  std::vector<std::string> register_from(const std::string& source) {
    for (auto& r : net.channels.registrations.drain()) net.peers.emplace(r.peer, r.sender);
    std::vector<std::string> keys;
    for (const auto& [peer, sender] : net.peers) {
      if (source_of_peer(peer) == source) keys.push_back(peer);
    }
    return keys;
  }

  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> offset{};
  P2pNetwork net;
  tcp::acceptor acceptor;
  IoThread& io;
  std::uint16_t port = 0;
};

TEST(MisbehaviourTest, AMisbehavingPeerIsCutAndRefusedUntilItsBanEnds) {
  IoThread io;
  ListeningNode node(io);
  RawPeer bad = node.connect("127.0.0.1");
  RawPeer honest = node.connect("127.0.0.2");
  ASSERT_TRUE(bad.read_plain().has_value());
  ASSERT_TRUE(honest.read_plain().has_value());
  std::vector<std::string> bad_keys;
  std::vector<std::string> honest_keys;
  ASSERT_TRUE(eventually([&] {
    bad_keys = node.register_from("127.0.0.1");
    honest_keys = node.register_from("127.0.0.2");
    return bad_keys.size() == 1 && honest_keys.size() == 1;
  }));

  // The main loop's verdicts: the honest peer had one transaction refused, the other sends
  // forged blocks.
  EXPECT_FALSE(node.net.penalize(honest_keys[0], Misbehaviour::InvalidTransaction));
  EXPECT_FALSE(node.net.penalize(bad_keys[0], Misbehaviour::RefusedBlock));
  EXPECT_TRUE(node.net.penalize(bad_keys[0], Misbehaviour::RefusedBlock));
  EXPECT_TRUE(bad.closed_by_peer());
  EXPECT_EQ(node.register_from("127.0.0.1").size(), 0u);

  // Reconnects are closed before a word is said, while the honest peer is still served.
  for (int i = 0; i < 3; ++i) {
    RawPeer again = node.connect("127.0.0.1");
    EXPECT_FALSE(again.read_plain().has_value());
  }
  RawPeer honest_again = node.connect("127.0.0.2");
  EXPECT_EQ(honest_again.read_plain()->kind(), WireMessage::Kind::Height);
  honest.write_plain(WireMessage::ping());
  bool ponged = false;
  for (int i = 0; i < 5 && !ponged; ++i) ponged = honest.read_plain() == WireMessage::pong();
  EXPECT_TRUE(ponged);

  // Once the ban period has passed the address may come back.
  node.offset = kMisbehaviourBanPeriod;
  RawPeer returned = node.connect("127.0.0.1");
  EXPECT_EQ(returned.read_plain()->kind(), WireMessage::Kind::Height);
}

}  // namespace
}  // namespace orvane::network
