#include "rpc/rate_limiter.h"

#include <gtest/gtest.h>

namespace orvane::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ip = boost::asio::ip;

const RpcRateLimiter::Instant kStart = RpcRateLimiter::Instant() + std::chrono::hours(1);

ip::address v4(std::uint32_t n) { return ip::address_v4(n); }

TEST(RpcRateLimiter, AdmitsOneHundredTwentyPerFixedWindow) {
  RpcRateLimiter limiter;
  const auto client = ip::make_address("192.0.2.7");
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter.admit(client, kStart + milliseconds(i))) << i;
  EXPECT_FALSE(limiter.admit(client, kStart + milliseconds(200)));
  // Refusals are not counted and do not move the window.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(limiter.admit(client, kStart + milliseconds(9999)));
  // The window is fixed at its first connection: it restarts at 10 s, counting from 1.
  EXPECT_TRUE(limiter.admit(client, kStart + seconds(10)));
  for (int i = 1; i < 120; ++i)
    ASSERT_TRUE(limiter.admit(client, kStart + seconds(10) + milliseconds(i))) << i;
  EXPECT_FALSE(limiter.admit(client, kStart + seconds(19)));
  EXPECT_TRUE(limiter.admit(client, kStart + seconds(25)));
}

TEST(RpcRateLimiter, WindowStartAheadOfNowCountsAsNoTimeElapsed) {
  RpcRateLimiter limiter;
  const auto client = ip::make_address("192.0.2.8");
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter.admit(client, kStart));
  EXPECT_FALSE(limiter.admit(client, kStart - seconds(30)));
}

TEST(RpcRateLimiter, CountsEachAddressApart) {
  RpcRateLimiter limiter;
  const ip::address clients[] = {ip::make_address("127.0.0.1"), ip::make_address("127.0.0.2"),
                                 ip::make_address("::1"), ip::make_address("::ffff:127.0.0.1")};
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter.admit(clients[0], kStart));
  EXPECT_FALSE(limiter.admit(clients[0], kStart));
  for (const auto& other : {clients[1], clients[2], clients[3]}) {
    EXPECT_TRUE(limiter.admit(other, kStart)) << other.to_string();
  }
  EXPECT_EQ(limiter.size(), 4u);
}

TEST(RpcRateLimiter, FullTableKeepsTheNewestWindows) {
  RpcRateLimiter limiter;
  // 4097 addresses, each a millisecond younger than the one before, all inside their windows.
  for (std::uint32_t i = 0; i < 4097; ++i)
    ASSERT_TRUE(limiter.admit(v4(0x0A000000 + i), kStart + milliseconds(i)));
  ASSERT_EQ(limiter.size(), 4097u);
  const auto now = kStart + milliseconds(5000);
  const auto newcomer = ip::make_address("198.51.100.1");
  EXPECT_TRUE(limiter.admit(newcomer, now));
  EXPECT_EQ(limiter.size(), 3073u);
  // The 1025 oldest went; the 3072 newest and the newcomer stayed.
  EXPECT_FALSE(limiter.contains(v4(0x0A000000)));
  EXPECT_FALSE(limiter.contains(v4(0x0A000000 + 1024)));
  EXPECT_TRUE(limiter.contains(v4(0x0A000000 + 1025)));
  EXPECT_TRUE(limiter.contains(v4(0x0A000000 + 4096)));
  EXPECT_TRUE(limiter.contains(newcomer));
}

TEST(RpcRateLimiter, FullTableCutsInsideAStartSharedByMany) {
  RpcRateLimiter limiter;
  // 2000 windows that began together, then 2097 younger ones that began together: the 1025 that
  // go all come from the older start, and only 1025 of them.
  for (std::uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(limiter.admit(v4(0x0A000000 + i), kStart));
  for (std::uint32_t i = 2000; i < 4097; ++i)
    ASSERT_TRUE(limiter.admit(v4(0x0A000000 + i), kStart + seconds(1)));
  EXPECT_TRUE(limiter.admit(ip::make_address("198.51.100.4"), kStart + seconds(2)));
  EXPECT_EQ(limiter.size(), 3073u);
  std::size_t older_kept = 0;
  for (std::uint32_t i = 0; i < 2000; ++i)
    older_kept += limiter.contains(v4(0x0A000000 + i)) ? 1 : 0;
  EXPECT_EQ(older_kept, 975u);
  for (std::uint32_t i = 2000; i < 4097; ++i)
    ASSERT_TRUE(limiter.contains(v4(0x0A000000 + i))) << i;
}

TEST(RpcRateLimiter, PrunedAddressStartsAgainFromOne) {
  RpcRateLimiter limiter;
  const auto heavy = v4(0x0A000000);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter.admit(heavy, kStart));
  ASSERT_FALSE(limiter.admit(heavy, kStart));
  for (std::uint32_t i = 1; i < 4097; ++i)
    ASSERT_TRUE(limiter.admit(v4(0x0A000000 + i), kStart + milliseconds(i)));
  ASSERT_EQ(limiter.size(), 4097u);
  // The heavy address has the oldest window, so pruning removes it before the lookup.
  EXPECT_TRUE(limiter.admit(heavy, kStart + milliseconds(5000)));
  EXPECT_EQ(limiter.size(), 3073u);
}

TEST(RpcRateLimiter, PruningDropsExpiredWindowsFirst) {
  RpcRateLimiter limiter;
  for (std::uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(limiter.admit(v4(0x0A000000 + i), kStart));
  for (std::uint32_t i = 2000; i < 4097; ++i)
    ASSERT_TRUE(limiter.admit(v4(0x0A000000 + i), kStart + seconds(5)));
  // At 10 s the first 2000 windows have ended; the rest are few enough to keep.
  EXPECT_TRUE(limiter.admit(ip::make_address("198.51.100.2"), kStart + seconds(10)));
  EXPECT_EQ(limiter.size(), 2098u);
  EXPECT_FALSE(limiter.contains(v4(0x0A000000 + 1999)));
  EXPECT_TRUE(limiter.contains(v4(0x0A000000 + 2000)));
}

TEST(RpcRateLimiter, NoPruningAtTheThreshold) {
  RpcRateLimiter limiter;
  for (std::uint32_t i = 0; i < 4096; ++i) ASSERT_TRUE(limiter.admit(v4(0x0A000000 + i), kStart));
  EXPECT_TRUE(limiter.admit(ip::make_address("198.51.100.3"), kStart + seconds(60)));
  EXPECT_EQ(limiter.size(), 4097u);
}

}  // namespace
}  // namespace orvane::rpc
