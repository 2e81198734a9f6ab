// The client key a request is counted under, and the thread's current client while a connection
// answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rpc/request_source.h"

namespace orvane::rpc {
namespace {

// An IPv4 address mapped into IPv6 must get the key of the plain IPv4 address, or one client would
// have two counts. For other IPv6 addresses the first four groups decide: ::1 and ::2 share them,
// while 0:0:0:1::1 differs in the fourth.
TEST(RequestSource, IPv4WholeAndIPv6ByItsFirst64Bits) {
  struct Case {
    const char* address;
    const char* same_client_as;  // another address counted as the same client
    const char* other_client;    // a near address counted as another
  };
  const Case cases[] = {
      {"198.51.100.7", "::ffff:198.51.100.7", "198.51.100.8"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2:bbbb:cccc:dddd:9", "2001:db8:1:3::1"},
      {"::1", "::2", "0:0:0:1::1"},
  };
  for (const Case& c : cases) {
    const auto key = [](const char* text) {
      return request_source_key(boost::asio::ip::make_address(text));
    };
    EXPECT_EQ(key(c.address), key(c.same_client_as)) << c.address;
    EXPECT_NE(key(c.address), key(c.other_client)) << c.address;
  }
  EXPECT_EQ(request_source_key(boost::asio::ip::make_address("198.51.100.7")), "198.51.100.7");
}

// The samples cover parts of one, two and three digits and zeros in the middle, where hand-made
// formatting could pad or drop a digit.
TEST(RequestSource, IPv4TextIsTheAddressOwnText) {
  for (const char* text :
       {"0.0.0.0", "127.0.0.1", "127.1.255.9", "10.20.30.40", "255.255.255.255", "1.0.100.99"}) {
    const auto address = boost::asio::ip::make_address_v4(text);
    EXPECT_EQ(ipv4_text(address), address.to_string()) << text;
    EXPECT_EQ(ipv4_text(address), text);
  }
}

TEST(RequestSource, AScopeNamesTheClientUntilItEndsAndRestoresTheOuterOne) {
  EXPECT_EQ(current_request_source(), std::nullopt);
  {
    const RequestSourceScope outer(std::string("198.51.100.7"));
    EXPECT_EQ(current_request_source(), "198.51.100.7");
    {
      // An empty inner scope hides the outer client instead of falling through to it; its end
      // brings the outer one back.
      const RequestSourceScope inner(std::nullopt);
      EXPECT_EQ(current_request_source(), std::nullopt);
    }
    EXPECT_EQ(current_request_source(), "198.51.100.7");
  }
  EXPECT_EQ(current_request_source(), std::nullopt);
}

}  // namespace
}  // namespace orvane::rpc
