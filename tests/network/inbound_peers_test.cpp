// Which established inbound peer makes room at the cap: the protections for each kind of use,
// the order among the rest, and the address ranges they are counted by.
#include "network/inbound_peers.h"

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace orvane::network {
namespace {

// Talking peers from one range, arrivals 1..n, none delivered anything.
std::vector<EvictionCandidate> talking(std::size_t n, const std::string& range = "10.1") {
  std::vector<EvictionCandidate> out;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string number = std::to_string(i);
    out.push_back({"p" + number, range, i, 0, 0, 0});
  }
  return out;
}

TEST(EvictionChoiceTest, UsefulPeersAreProtectedAndTheLeastUsefulGoes) {
  struct Case {
    std::string name;
    std::vector<EvictionCandidate> candidates;
    std::optional<std::string> evicted;
  };
  std::vector<Case> cases;
  cases.push_back({"no candidate", {}, std::nullopt});
  // The longest-connected talking peers are kept; with no more than that, nobody goes.
  cases.push_back({"all kept for their time", talking(kProtectedByUptime), std::nullopt});
  cases.push_back({"the youngest of the rest", talking(kProtectedByUptime + 2), "p10"});
  {
    // A quiet peer goes first, however long it has been connected: time protects only a talker.
    auto c = talking(kProtectedByUptime + 2);
    c[0].quiet_periods = 3;
    cases.push_back({"quiet before talking, long connection or not", c, "p1"});
    c[5].quiet_periods = 4;
    cases.push_back({"the quietest first", c, "p6"});
  }
  {
    // Of the rest, the range that holds the most connections loses one, its youngest.
    auto c = talking(kProtectedByUptime);
    c.push_back({"crowded-a", "10.2", 20, 0, 0, 0});
    c.push_back({"crowded-b", "10.2", 21, 0, 0, 0});
    c.push_back({"alone", "10.3", 22, 0, 0, 0});
    cases.push_back({"the most crowded range", c, "crowded-b"});
  }
  {
    // The peers that last brought a block are kept, young and quiet as they may be; one that
    // delivered something goes after those that delivered nothing.
    auto c = talking(kProtectedByUptime);
    for (std::uint64_t i = 1; i <= kProtectedByBlocks + 1; ++i) {
      c.push_back({"block-" + std::to_string(i), "10.2", 100 + i, 9, i, 0});
    }
    c.push_back({"nothing", "10.3", 50, 0, 0, 0});
    cases.push_back({"delivered nothing before delivered long ago", c, "nothing"});
    c.pop_back();
    cases.push_back({"the block brought longest ago", c, "block-1"});
  }
  {
    auto c = talking(kProtectedByUptime);
    for (std::uint64_t i = 1; i <= kProtectedByTransactions; ++i) {
      c.push_back({"tx-" + std::to_string(i), "10.2", 100 + i, 9, 0, i});
    }
    cases.push_back({"the transaction bringers are all kept", c, std::nullopt});
    c.push_back({"young", "10.2", 300, 0, 0, 0});
    cases.push_back({"a young talker goes before them", c, "young"});
  }
  for (const Case& c : cases) {
    const std::optional<std::size_t> chosen = choose_eviction(c.candidates);
    const std::optional<std::string> evicted =
        chosen ? std::optional<std::string>(c.candidates[*chosen].peer) : std::nullopt;
    EXPECT_EQ(evicted, c.evicted) << c.name;
  }
}

TEST(EvictionChoiceTest, AddressRanges) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"198.51.100.7", "198.51"},
      {"198.51.7.100", "198.51"},
      {"127.0.0.9", "127.0"},
      {"::ffff:198.51.100.7", "198.51"},
      {"2001:db8:1:2::5", "2001:0db8::"},
      {"2001:db8:ffff::1", "2001:0db8::"},
      {"2001:db9::1", "2001:0db9::"},
  };
  for (const auto& [ip, range] : cases) {
    EXPECT_EQ(address_range(boost::asio::ip::make_address(ip)), range) << ip;
  }
}

// The table behind the choice: only established connections that can be closed are candidates,
// credits go to the connection named, and one being closed is not chosen again.
TEST(InboundPeersTest, EvictsEstablishedPeersOnceEach) {
  using namespace std::chrono_literals;
  auto peers = std::make_shared<InboundPeers>(1s);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> closed;
  std::vector<std::shared_ptr<InboundPeers::Entry>> entries;
  for (int i = 1; i <= 10; ++i) {
    const std::string key = "198.51.100." + std::to_string(i) + ":1";
    entries.push_back(
        peers->enter(key, boost::asio::ip::make_address("198.51.100." + std::to_string(i)), t0));
    entries.back()->set_closer([&closed, key] { closed.push_back(key); });
  }
  // The first is not established; the last two talk late; the ninth brought a block.
  for (std::size_t i = 1; i < entries.size(); ++i) entries[i]->established();
  entries[8]->heard(t0 + 5s);
  entries[9]->heard(t0 + 5s);
  peers->credit("198.51.100.9:1", Delivery::Block);
  peers->credit("203.0.113.1:1", Delivery::Block);  // no such connection: nothing
  const auto now = t0 + 5s;
  // Eight quiet established peers (2..9 less the ninth, which brought a block, and the tenth,
  // kept for talking): 2..8 go youngest first, then nobody.
  std::vector<std::string> evicted;
  while (auto key = peers->evict(now)) evicted.push_back(*key);
  std::vector<std::string> expected;
  for (int i = 8; i >= 2; --i) expected.push_back("198.51.100." + std::to_string(i) + ":1");
  EXPECT_EQ(evicted, expected);
  EXPECT_EQ(closed, expected);
  entries.clear();
  EXPECT_EQ(peers->size(), 0u);
}

}  // namespace
}  // namespace orvane::network
