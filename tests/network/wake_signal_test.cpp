// The signal that wakes the main loop between passes, and the event channel that raises it.
#include "network/wake_signal.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "network/channels.h"
#include "network/events.h"
#include "network/loopback.h"

namespace orvane::network {
namespace {

using namespace std::chrono_literals;
using testing::IoThread;

// A wait with a deadline an hour away: it returns within the test only when something raised it.
std::future<void> wait_an_hour(IoThread& io, WakeSignal& wake) {
  return boost::asio::co_spawn(io.io(), wake.wait_until(std::chrono::steady_clock::now() + 1h),
                               boost::asio::use_future);
}

TEST(WakeSignalTest, ARaiseWakesTheWaiterWhetherItCameBeforeOrDuringTheWait) {
  IoThread io;
  WakeSignal wake;
  // Raised before anyone waits: the next wait returns at once, and only that one.
  wake.raise();
  auto early = wait_an_hour(io, wake);
  ASSERT_EQ(early.wait_for(15s), std::future_status::ready);
  EXPECT_NO_THROW(early.get());
  auto idle = wait_an_hour(io, wake);
  EXPECT_EQ(idle.wait_for(50ms), std::future_status::timeout);
  // Raised from another thread while it waits: the wait ends, without an error.
  std::thread([&] { wake.raise(); }).join();
  ASSERT_EQ(idle.wait_for(15s), std::future_status::ready);
  EXPECT_NO_THROW(idle.get());
  // A deadline passed returns without a raise.
  auto soon = boost::asio::co_spawn(io.io(), wake.wait_until(std::chrono::steady_clock::now()),
                                    boost::asio::use_future);
  ASSERT_EQ(soon.wait_for(15s), std::future_status::ready);
  EXPECT_NO_THROW(soon.get());
}

TEST(WakeSignalTest, TheEventChannelRaisesItOnEverySendAndNeverAfterClose) {
  IoThread io;
  WakeSignal wake;
  std::atomic<int> raised{0};
  UnboundedChannel<NetworkEvent> events;
  events.set_waker([&] {
    ++raised;
    wake.raise();
  });
  auto waiting = wait_an_hour(io, wake);
  std::thread([&] {
    events.send(NetworkEvent{NetworkEvent::Kind::PeerHeight, "p", {}, 9, {}});
  }).join();
  ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready);
  EXPECT_NO_THROW(waiting.get());
  ASSERT_TRUE(events.try_receive().has_value());
  events.send(NetworkEvent{});
  EXPECT_EQ(raised.load(), 2);
  events.close();
  events.send(NetworkEvent{});
  EXPECT_EQ(raised.load(), 2);
}

}  // namespace
}  // namespace orvane::network
