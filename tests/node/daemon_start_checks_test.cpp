// The address forms a start accepts for its listen addresses, bootnodes and HTTP sync peers.
#include <string_view>

#include <gtest/gtest.h>

#include "node/daemon/start_checks.h"

namespace orvane::node {
namespace {

// Runs the start option checks directly on text, without starting a node. The first test is a
// table that puts each text through three address predicates and compares every answer with its
// own column, so a form accepted for the wrong option fails just as a refused good one does. The
// second passes network names through the settings check and compares the whole error text.
TEST(StartChecks, AddressFormsOperatorsWriteAreAcceptedAndOthersRefused) {
  struct Case {
    std::string_view text;
    bool host_port;
    bool peer;
    bool http;
  };
  const Case cases[] = {
      {"127.0.0.1:8545", true, true, false},
      {"localhost:30333", true, true, false},
      {"[::1]:8545", true, true, false},
      {"/ip4/0.0.0.0/tcp/30333", false, true, false},
      {"/ip6/::1/tcp/4000", false, true, false},
      {"/dns4/seed.example.org/tcp/30333", false, true, false},
      {"http://127.0.0.1:8545", false, false, true},
      {"http://seed.example.org/rpc", false, false, true},
      {"http://[::1]:8545", false, false, true},
      // Refused everywhere.
      {"garbage", false, false, false},
      {"notaurl", false, false, false},
      {"127.0.0.1", false, false, false},
      {"127.0.0.1:", false, false, false},
      {"127.0.0.1:65536", false, false, false},
      {"127.0.0.1:+80", false, false, false},
      {":8545", false, false, false},
      {"[::1]8545", false, false, false},
      {"/ip4/999.0.0.1/tcp/1", false, false, false},
      {"/ip4/127.0.0.1/udp/1", false, false, false},
      {"/ip4/127.0.0.1/tcp/1/extra", false, false, false},
      {"/ip6/127.0.0.1/tcp/1", false, false, false},
      {"https://127.0.0.1:8545", false, false, false},
      {"http://", false, false, false},
      {"http://host:port", false, false, false},
      {"ho st:1", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_host_port(c.text), c.host_port) << c.text;
    EXPECT_EQ(is_peer_address(c.text), c.peer) << c.text;
    EXPECT_EQ(is_http_peer_url(c.text), c.http) << c.text;
  }
}

// Apart from the data directory the config keeps its defaults, so the name is the one input that
// changes between calls.
TEST(StartChecks, EveryNetworkNameInAnyCaseIsAcceptedAndNothingElse) {
  NodeConfig config;
  config.data_dir = ::testing::TempDir() + "/start-checks-fresh";
  for (std::string_view name : {"mainnet", "TESTNET", "Devnet"}) {
    EXPECT_TRUE(check_start_settings(name, config)) << name;
  }
  // A leading space or a mere prefix of a valid name is refused: the match ignores case but
  // neither trims nor completes.
  for (std::string_view name : {"foo", " mainnet", "main", ""}) {
    const auto checked = check_start_settings(name, config);
    // Stops here on an accepted name, because error() may be read only from a failed result.
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message(),
              "Invalid --network '" + std::string(name) + "': expected mainnet, testnet or devnet");
  }
}

}  // namespace
}  // namespace orvane::node
