#include "rpc/detail/connection_roster.h"

#include <array>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvane::rpc::detail {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRoster::Clock;

// A connected pair: the roster is given one end, the test reads the other to see whether the
// roster shut the connection down.
class SocketPair {
 public:
  SocketPair() { ok_ = ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_.data()) == 0; }
  ~SocketPair() {
    for (int end : ends_) {
      if (ok_) ::close(end);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  bool ok() const { return ok_; }
  int served_end() const { return ends_[0]; }
  // True once the served end was shut down: the client's end then reads the end of the stream.
  bool shut_down() const {
    char byte = 0;
    return ::recv(ends_[1], &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  std::array<int, 2> ends_{-1, -1};
  bool ok_ = false;
};

// Connections enter the roster from their own threads, so one that began later may be added
// first; the one closed for a newcomer is still the one that began first, and a young one added
// early does not hide an older one behind it.
TEST(ConnectionRoster, TheConnectionThatBeganFirstIsClosedWhateverOrderItWasAddedIn) {
  const Clock::time_point t0 = Clock::now();
  auto roster = std::make_shared<ConnectionRoster>();
  // Added in this order; began at t0 + 2 s, t0, t0 + 1 s.
  const std::array<Clock::duration, 3> began_after{2s, 0s, 1s};
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<ConnectionRoster::Entry>> entries;
  for (const auto offset : began_after) {
    pairs.push_back(std::make_unique<SocketPair>());
    ASSERT_TRUE(pairs.back()->ok());
    entries.push_back(roster->add(pairs.back()->served_end(), t0 + offset));
  }
  const auto shut = [&] {
    std::vector<bool> out;
    for (const auto& pair : pairs) out.push_back(pair->shut_down());
    return out;
  };

  // None has been served a second yet.
  EXPECT_FALSE(roster->close_oldest(t0 + 500ms, 1s));
  EXPECT_EQ(shut(), (std::vector<bool>{false, false, false}));
  // Only the one that began at t0 has.
  EXPECT_TRUE(roster->close_oldest(t0 + 1500ms, 1s));
  EXPECT_EQ(shut(), (std::vector<bool>{false, true, false}));
  // The one closed already is not closed again in place of the next.
  EXPECT_FALSE(roster->close_oldest(t0 + 1500ms, 1s));
  EXPECT_TRUE(roster->close_oldest(t0 + 2500ms, 1s));
  EXPECT_EQ(shut(), (std::vector<bool>{false, true, true}));

  // One that has left the roster is never closed for a newcomer.
  entries[0].reset();
  EXPECT_FALSE(roster->close_oldest(t0 + 10s, 1s));
  EXPECT_EQ(shut(), (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace orvane::rpc::detail
