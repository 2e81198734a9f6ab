// The accept loop: its three filters, in their order, on real loopback connections.
#include "network/inbound.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "network/loopback.h"
#include "network/test_support.h"

namespace orvane::network {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::eventually;
using testing::IoThread;
using testing::RawPeer;

TEST(InboundFilterTest, PrivateSources) {
  struct Case {
    std::string ip;
    bool is_private;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"10.200.1.1", true},
      {"127.0.0.9", true},
      {"169.254.10.1", true},
      {"169.253.10.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.7", true},
      {"192.169.1.7", false},
      {"8.8.8.8", false},
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_source(asio::ip::make_address(c.ip)), c.is_private) << c.ip;
  }
}

TEST(InboundFilterTest, AllowlistEntries) {
  struct Case {
    std::set<std::string> allowlist;
    std::string ip;
    std::uint16_t port;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{"1.2.3.4"}, "1.2.3.4", 50000, true},
      {{"1.2.3.4:30333"}, "1.2.3.4", 50000, true},  // the entry's host admits any port
      {{"1.2.3.4"}, "1.2.3.5", 50000, false},
      {{"1.2.3.45"}, "1.2.3.4", 50000, false},
      {{"2001:db8::1:50000"}, "2001:db8::1", 50000, true},
      {{"2001:db8::1:50000"}, "2001:db8::1", 50001, false},
      {{"2001:db8::1"}, "2001:db8::1", 50000, false},  // text before the first ':' is "2001"
      {{"5.5.5.5", "1.2.3.4"}, "1.2.3.4", 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowlist_admits(c.allowlist, asio::ip::make_address(c.ip), c.port), c.admitted)
        << c.ip << ":" << c.port;
  }
}

// An accept loop on 127.0.0.1 with the state the test sets.
struct AcceptLoop {
  AcceptLoop(IoThread& io, bool allow_private, std::set<std::string> allowlist,
             std::size_t max_peers, std::uint64_t live_connections = 0,
             ConnectionTimings timings = {},
             std::shared_ptr<std::atomic<std::uint64_t>> live_height = nullptr)
      : io(io), acceptor(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    state.live_height = std::move(live_height);
    state.timings = timings;
    state.inbound_peers = std::make_shared<InboundPeers>(timings.keepalive);
    port = acceptor.local_endpoint().port();
    state.allow_private_inbound = allow_private;
    state.allowlist = std::move(allowlist);
    state.max_peers = max_peers;
    state.connection_count = std::make_shared<ConnectionCount>();
    for (std::uint64_t i = 0; i < live_connections; ++i) {
      state.connection_count->increment();
      live_slots.push_back(state.connected_sources->take(asio::ip::make_address("203.0.113.50")));
    }
    state.shared_advertised_address = make_guarded<std::string>("203.0.113.9:30333");
    state.node_id = "id-acceptor";
    state.announced_height = 42;
    state.known_addresses = make_guarded<std::set<std::string>>({"203.0.113.7:30333"});
    asio::co_spawn(io.io(), accept_inbound_connections(std::move(acceptor), state), asio::detached);
  }
  RawPeer connect(const std::string& source = "127.0.0.1") {
    tcp::socket socket(io.io());
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    local_port = socket.local_endpoint().port();
    return RawPeer(std::move(socket));
  }
  std::string remote_text() const { return "127.0.0.1:" + std::to_string(local_port); }

  IoThread& io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::uint16_t local_port = 0;
  InboundAcceptState state;
  std::vector<std::shared_ptr<void>> live_slots;  // inbound connections the test pretends are live
};

TEST(InboundAcceptTest, EachFilterRefusesWithItsLineAndInItsOrder) {
  struct Case {
    std::string name;
    bool allow_private;
    std::set<std::string> allowlist;
    std::size_t max_peers;
    std::uint64_t live;
    std::string line;  // {remote} stands for the connecting socket's address
  };
  const std::vector<Case> cases = {
      {"private",
       false,
       {},
       50,
       0,
       "(Network) Rejected inbound connection from private address 127.0.0.1 (H-13)"},
      // The private filter comes first: an allowlist miss and a full cap are not reached.
      {"private before the others",
       false,
       {"9.9.9.9"},
       1,
       1,
       "(Network) Rejected inbound connection from private address 127.0.0.1 (H-13)"},
      {"allowlist",
       true,
       {"127.0.0.2", "9.9.9.9:1"},
       50,
       0,
       "(Network) Rejected inbound connection from {remote} (not in allowed_peers whitelist, [X-2])"},
      {"allowlist before the cap",
       true,
       {"127.0.0.2"},
       1,
       1,
       "(Network) Rejected inbound connection from {remote} (not in allowed_peers whitelist, [X-2])"},
      {"cap",
       true,
       {"127.0.0.1:1"},
       2,
       2,
       "(Network) Inbound connection cap reached (2), dropping {remote}"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    IoThread io;
    AcceptLoop loop(io, c.allow_private, c.allowlist, c.max_peers, c.live);
    RawPeer peer = loop.connect();
    EXPECT_TRUE(peer.closed_by_peer()) << c.name;
    std::string line = c.line;
    if (auto at = line.find("{remote}"); at != std::string::npos)
      line.replace(at, 8, loop.remote_text());
    EXPECT_TRUE(eventually([&] { return log.contains(spdlog::level::warn, line); }))
        << c.name << ": " << line;
    EXPECT_EQ(log.warnings().size(), 1u) << c.name;
    EXPECT_TRUE(loop.state.channels.registrations.drain().empty()) << c.name;
    EXPECT_EQ(loop.state.connection_count->value(), c.live) << c.name;
  }
}

TEST(InboundAcceptTest, AnAdmittedPeerIsRegisteredAndGreeted) {
  testing::LogCapture log;
  IoThread io;
  // The allowlist entry carries a port; it admits its host from any port.
  AcceptLoop loop(io, true, {"127.0.0.1:1"}, 2, 1);
  RawPeer peer = loop.connect();

  std::vector<NewConnection> registered;
  ASSERT_TRUE(eventually([&] {
    for (auto& r : loop.state.channels.registrations.drain()) registered.push_back(std::move(r));
    return !registered.empty();
  }));
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].peer, loop.remote_text());
  EXPECT_EQ(loop.state.connection_count->value(), 2u);
  EXPECT_TRUE(log.contains(spdlog::level::info,
                           "(Network) Incoming connection from " + loop.remote_text()));

  // The acceptor side announces its height (without a live height, the one given at spawn), its
  // advertised address and id, then the known addresses.
  auto height = peer.read_plain();
  ASSERT_TRUE(height.has_value());
  EXPECT_EQ(std::get<WireMessage::Height>(height->value).height, 42u);
  auto hello = peer.read_plain();
  ASSERT_TRUE(hello.has_value());
  const auto& h = std::get<WireMessage::PeerHello>(hello->value);
  EXPECT_EQ(h.listen_address, "203.0.113.9:30333");
  EXPECT_EQ(h.node_identity, "id-acceptor");
  auto list = peer.read_plain();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(std::get<WireMessage::PeerList>(list->value).addresses,
            (std::vector<std::string>{"203.0.113.7:30333"}));

  // The registered write handle reaches the peer.
  registered[0].sender.try_send(WireMessage::height_of(7).to_bytes());
  auto later = peer.read_plain();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(std::get<WireMessage::Height>(later->value).height, 7u);
}

// A peer that connects learns the height the node has when it connects, not the one it had when
// the accept loop began: a follower asks for the blocks it lacks from its first message on.
// A stranger can connect as often as it likes, from as many addresses as it has: every
// connection gets in, but a few lines a minute tell of them.
TEST(InboundAcceptTest, IncomingConnectionLinesAreLimited) {
  testing::LogCapture log;
  IoThread io;
  AcceptLoop loop(io, true, {}, 50);
  const std::size_t sources = 4 * kLoggedLinesPerInterval;
  std::vector<RawPeer> peers;
  for (std::size_t i = 0; i < sources; ++i)
    peers.push_back(loop.connect("127.0.0." + std::to_string(10 + i)));
  ASSERT_TRUE(eventually([&] { return loop.state.connection_count->value() == sources; }));
  std::size_t told = 0;
  for (const auto& line : log.lines()) {
    told += line.level == spdlog::level::info &&
            line.text.starts_with("(Network) Incoming connection from ");
  }
  EXPECT_GE(told, 1u);
  EXPECT_LE(told, kLoggedLinesPerInterval);
}

TEST(InboundAcceptTest, TheHandshakeCarriesTheHeightAtTheTimeOfTheConnection) {
  IoThread io;
  auto live = std::make_shared<std::atomic<std::uint64_t>>(42);
  AcceptLoop loop(io, true, {}, 8, 0, {}, live);
  live->store(1234);
  RawPeer first = loop.connect();
  auto height = first.read_plain();
  ASSERT_TRUE(height.has_value());
  EXPECT_EQ(std::get<WireMessage::Height>(height->value).height, 1234u);
  live->store(1300);
  RawPeer second = loop.connect();
  height = second.read_plain();
  ASSERT_TRUE(height.has_value());
  EXPECT_EQ(std::get<WireMessage::Height>(height->value).height, 1300u);
}

TEST(InboundAcceptTest, AcceptErrorsAreRetriedAndTheNextPeerGetsIn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe to check that memory is readable before it trusts a
  // vtable; with no descriptor left it reports every virtual call as one on an invalid object.
  GTEST_SKIP()
      << "the sanitizer runtime needs descriptors of its own, so it cannot run with none left";
#endif
  testing::LogCapture log;
  IoThread io;
  AcceptLoop loop(io, true, {}, 50);
  loop.state.accept_error_pause = std::chrono::milliseconds(5);
  tcp::socket early(io.io());
  early.open(tcp::v4());
  // With no descriptor left for the accepted socket, every accept fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  early.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), loop.port));
  const bool failed = eventually([&] {
    for (const auto& line : log.lines()) {
      if (line.level == spdlog::level::warn && line.text.starts_with("(Network) Accept error: "))
        return true;
    }
    return false;
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(eventually([&] { return !loop.state.channels.registrations.drain().empty(); }));
}

TEST(InboundAcceptTest, IdleSocketsOfOneSourceCannotKeepPeersOut) {
  using namespace std::chrono_literals;
  testing::LogCapture log;
  IoThread io;
  ConnectionTimings timings;
  timings.establish = 300ms;
  AcceptLoop loop(io, true, {}, 50, 0, timings);
  const auto source = asio::ip::make_address("127.0.0.1");

  // Six sockets that never send a byte: four wait for their first frame, two are refused.
  std::vector<RawPeer> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(loop.connect());
  const auto warned = [&](std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : log.lines())
      n += line.level == spdlog::level::warn && line.text.find(part) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(
      eventually([&] { return warned("connection(s) from it are not established yet") == 2; }));
  EXPECT_TRUE(eventually([&] { return loop.state.pending_sources->held(source) == 4; }));

  // At the deadline the four are closed and give back their slots of the cap.
  for (auto& peer : idle) EXPECT_TRUE(peer.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return loop.state.connection_count->value() == 0; }));
  EXPECT_EQ(warned("was not established within 0s; closing"), 4u);
  EXPECT_EQ(loop.state.pending_sources->held(source), 0u);

  // A peer that sends a valid frame is established: it stays past the deadline and no longer
  // counts against its source.
  RawPeer active = loop.connect();
  active.write_plain(WireMessage::height_of(1));
  EXPECT_TRUE(eventually([&] {
    return loop.state.pending_sources->held(source) == 0 &&
           loop.state.connection_count->value() == 1;
  }));
  // A socket opened after it has the later deadline: once that one is closed for missing it, the
  // established peer's deadline has passed as well.
  RawPeer later = loop.connect();
  EXPECT_TRUE(later.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return warned("was not established within 0s; closing") == 5; }));
  EXPECT_TRUE(eventually([&] { return loop.state.connection_count->value() == 1; }));
  EXPECT_EQ(loop.state.pending_sources->held(source), 0u);
  // And it is still served.
  active.write_plain(WireMessage::ping());
  bool ponged = false;
  for (int i = 0; i < 20 && !ponged; ++i) {
    auto m = active.read_plain();
    if (!m) break;
    ponged = *m == WireMessage::pong();
  }
  EXPECT_TRUE(ponged);
}

std::size_t warnings_with(const testing::LogCapture& log, std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) {
    n += line.level == spdlog::level::warn && line.text.find(part) != std::string::npos;
  }
  return n;
}

// The node's own dials, however many, do not fill the inbound slots.
TEST(InboundAcceptTest, DialedConnectionsLeaveTheInboundSlotsFree) {
  IoThread io;
  AcceptLoop loop(io, true, {}, 2);
  for (int i = 0; i < 5; ++i) loop.state.connection_count->increment();
  RawPeer peer = loop.connect();
  auto height = peer.read_plain();
  ASSERT_TRUE(height.has_value());
  EXPECT_EQ(height->kind(), WireMessage::Kind::Height);
  EXPECT_EQ(loop.state.connection_count->value(), 6u);
}

// Connections that each send one valid frame are established, and so no longer count as pending;
// one address still holds only its share of the slots, whatever ports it comes from.
TEST(InboundAcceptTest, OneAddressHoldsOnlyItsShareOfTheSlots) {
  testing::LogCapture log;
  IoThread io;
  AcceptLoop loop(io, true, {}, 50);
  const auto source = asio::ip::make_address("127.0.0.1");
  std::vector<RawPeer> peers;
  for (std::size_t i = 0; i < kMaxConnectionsPerSource + 2; ++i) {
    peers.push_back(loop.connect());
    peers.back().write_plain(WireMessage::ping());
    ASSERT_TRUE(eventually([&] {
      const std::size_t refused =
          i < kMaxConnectionsPerSource ? 0 : i + 1 - kMaxConnectionsPerSource;
      return loop.state.pending_sources->held(source) == 0 &&
             loop.state.connected_sources->held(source) == i + 1 - refused &&
             warnings_with(log, "connection(s) from it already") == refused;
    }));
  }
  EXPECT_EQ(loop.state.connected_sources->held(source), kMaxConnectionsPerSource);
  EXPECT_EQ(warnings_with(log, "connection(s) from it already"), 2u);
  EXPECT_TRUE(peers.back().closed_by_peer());

  // Another address gets in and is greeted.
  RawPeer other = loop.connect("127.0.0.2");
  auto height = other.read_plain();
  ASSERT_TRUE(height.has_value());
  EXPECT_EQ(height->kind(), WireMessage::Kind::Height);

  // A slot given back by a closed connection is the address's again.
  peers.front() = loop.connect("127.0.0.3");  // closes the first socket of 127.0.0.1
  EXPECT_TRUE(eventually(
      [&] { return loop.state.connected_sources->held(source) == kMaxConnectionsPerSource - 1; }));
}

// Idle sockets from many addresses fill the cap; the newcomer closes the oldest of them and
// gets in. Once every slot is held by established peers that are all kept (here, for talking
// since they came), the newcomer is the one refused.
TEST(InboundAcceptTest, AtTheCapTheOldestUnestablishedConnectionMakesRoom) {
  testing::LogCapture log;
  IoThread io;
  AcceptLoop loop(io, true, {}, 3);
  std::vector<RawPeer> idle;
  for (const std::string source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    idle.push_back(loop.connect(source));
    ASSERT_TRUE(eventually([&] { return loop.state.establishing->size() == idle.size(); }));
  }
  RawPeer honest = loop.connect("127.0.0.5");
  honest.write_plain(WireMessage::height_of(3));
  auto greeting = honest.read_plain();
  ASSERT_TRUE(greeting.has_value());
  EXPECT_EQ(greeting->kind(), WireMessage::Kind::Height);
  EXPECT_TRUE(idle[0].closed_by_peer());
  EXPECT_EQ(
      warnings_with(log, "closed for a newcomer: not established while the inbound cap is reached"),
      1u);
  EXPECT_TRUE(eventually([&] { return loop.state.connected_sources->total() == 3; }));

  // The two idle ones establish; the cap is full of established peers and a newcomer is refused.
  idle[1].write_plain(WireMessage::ping());
  idle[2].write_plain(WireMessage::ping());
  ASSERT_TRUE(eventually([&] { return loop.state.establishing->size() == 0; }));
  RawPeer late = loop.connect("127.0.0.6");
  EXPECT_TRUE(late.closed_by_peer());
  EXPECT_TRUE(eventually([&] {
    return warnings_with(log,
                         "(Network) Inbound connection cap reached (3), dropping 127.0.0.6:") == 1;
  }));
  // The refused one is counted until its socket is closed, which may follow the warning.
  EXPECT_TRUE(eventually([&] { return loop.state.connected_sources->total() == 3; }));
}

// 49 connections from 49 addresses that said one word and then nothing, and a follower, fill the
// cap of 50. Newcomers still get in, each in place of a silent one, and the follower stays: kept
// for the block it brought when it is quiet itself, or for its time when it keeps talking.
TEST(InboundAcceptTest, AtTheCapANewcomerTakesTheSlotOfTheLeastUsefulPeer) {
  using namespace std::chrono_literals;
  for (const bool follower_brought_a_block : {true, false}) {
    SCOPED_TRACE(follower_brought_a_block ? "brought a block" : "keeps talking");
    testing::LogCapture log;
    IoThread io;
    ConnectionTimings timings;
    timings.keepalive = 100ms;
    AcceptLoop loop(io, true, {}, kDefaultMaxPeers, 0, timings);
    const auto established = [&](std::size_t n) {
      return eventually([&] {
        return loop.state.establishing->size() == 0 && loop.state.inbound_peers->size() == n;
      });
    };

    // The follower came first; a talking one pings while the test runs.
    RawPeer follower = loop.connect("127.0.0.1");
    const std::string follower_key = loop.remote_text();
    follower.write_plain(WireMessage::height_of(0));
    ASSERT_TRUE(established(1));
    std::jthread talker([&](const std::stop_token& stop) {
      while (!follower_brought_a_block && !stop.stop_requested()) {
        follower.write_plain(WireMessage::ping());
        std::this_thread::sleep_for(30ms);
      }
    });
    if (follower_brought_a_block) loop.state.inbound_peers->credit(follower_key, Delivery::Block);

    std::vector<RawPeer> silent;
    for (int i = 2; i <= 50; ++i) {
      silent.push_back(loop.connect("127.0.0." + std::to_string(i)));
      silent.back().write_plain(WireMessage::height_of(0));
    }
    ASSERT_TRUE(established(kDefaultMaxPeers));
    // Quietness is counted in keepalive periods since a peer's last frame, and each silent one sent
    // its only frame before this point: time alone makes them quiet.
    std::this_thread::sleep_for(3 * timings.keepalive);

    const auto silent_ones_gone = [&] {
      std::size_t gone = 0;
      for (int i = 2; i <= 50; ++i) {
        gone += loop.state.connected_sources->held(
                    asio::ip::make_address("127.0.0." + std::to_string(i))) == 0;
      }
      return gone;
    };
    std::vector<RawPeer> newcomers;
    for (std::size_t i = 1; i <= 3; ++i) {
      newcomers.push_back(loop.connect("127.0.1." + std::to_string(i)));
      newcomers.back().write_plain(WireMessage::height_of(0));
      auto greeting = newcomers.back().read_plain();
      ASSERT_TRUE(greeting.has_value()) << i;
      EXPECT_EQ(greeting->kind(), WireMessage::Kind::Height);
      EXPECT_TRUE(eventually([&] { return silent_ones_gone() == i; })) << i;
    }
    EXPECT_EQ(warnings_with(log, "Inbound connection cap reached"), 0u);
    EXPECT_TRUE(
        eventually([&] { return loop.state.connected_sources->total() == kDefaultMaxPeers; }));
    // The follower is still served.
    talker.request_stop();
    talker.join();
    EXPECT_EQ(loop.state.connected_sources->held(asio::ip::make_address("127.0.0.1")), 1u);
    follower.write_plain(WireMessage::ping());
    bool ponged = false;
    for (int i = 0; i < 200 && !ponged; ++i) {
      auto m = follower.read_plain();
      if (!m) break;
      ponged = *m == WireMessage::pong();
    }
    EXPECT_TRUE(ponged);
  }
}

}  // namespace
}  // namespace orvane::network
