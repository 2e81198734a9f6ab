/*
 * Fixes how address text is turned into host:port and which port strings count as valid. The table
 * runs slash-separated and plain forms through normalized_address_text, and a missing or unusable
 * port becomes 30333. parse_port is then tested alone for the range and the sign rule.
 */
#include "network/peer_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::network {
namespace {

TEST(PeerAddressTest, NormalisationTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/ip4/10.0.0.5/tcp/4000", "10.0.0.5:4000"},
      {"/ip4/10.0.0.5/tcp/abc", "10.0.0.5:30333"},
      {"/tcp/5", "0.0.0.0:5"},
      {"/ip4/10.0.0.5/tcp/70000", "10.0.0.5:30333"},
      {"/ip4/10.0.0.5/udp/+9", "10.0.0.5:9"},
      {"/dns4/seed.example/tcp/1/p2p/xyz", "seed.example:1"},
      {"/ip6/::1/tcp/7", "::1:7"},
      {"/ip4/1.1.1.1/ip4/2.2.2.2", "2.2.2.2:30333"},  // a later host wins
      {"/ip4/1.1.1.1/tcp", "1.1.1.1:30333"},          // a trailing key without value
      {"//ip4//3.3.3.3///tcp/8", "3.3.3.3:8"},        // empty pieces dropped
      {"/", "0.0.0.0:30333"},
      {"10.0.0.5", "10.0.0.5:30333"},
      {"10.0.0.5:70000", "10.0.0.5:30333"},
      {"10.0.0.5:+8", "10.0.0.5:8"},
      {"10.0.0.5:", "10.0.0.5:30333"},
      {"10.0.0.5:-1", "10.0.0.5:30333"},
      {"10.0.0.5:65535", "10.0.0.5:65535"},
      {"10.0.0.5:0080", "10.0.0.5:80"},
      {"[::1]:9000", "[::1]:9000"},
      {"", ":30333"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_address_text(c.input), c.expected) << c.input;
  }
}

TEST(PeerAddressTest, PortRule) {
  // Zero is a valid port, and one leading plus sign is accepted.
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("+65535"), 65535);
  EXPECT_EQ(parse_port("65536"), std::nullopt);
  EXPECT_EQ(parse_port("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_port("+"), std::nullopt);
  EXPECT_EQ(parse_port(""), std::nullopt);
  EXPECT_EQ(parse_port("1 "), std::nullopt);
  EXPECT_EQ(parse_port("++1"), std::nullopt);
}

}  // namespace
}  // namespace orvane::network
