#include "rpc/detail/socket_stream.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace orvane::rpc::detail {

using std::chrono::steady_clock;

SocketStream::SocketStream(int fd, std::chrono::milliseconds read_budget,
                           std::chrono::milliseconds write_patience,
                           std::chrono::milliseconds stall, bool stall_is_receive_timeout)
    : fd_(fd),
      read_deadline_(steady_clock::now() + read_budget),
      write_patience_(write_patience),
      stall_(stall),
      stall_is_receive_timeout_(stall_is_receive_timeout) {}

bool SocketStream::wait_ready(short events, steady_clock::time_point until) const {
  for (;;) {
    const auto left = until - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return false;
    // Rounded up, so the wait never ends just before the deadline and spins.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd entry{fd_, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(ms));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::size_t SocketStream::receive(std::span<char> buffer) {
  const auto now = steady_clock::now();
  if (now >= read_deadline_) return 0;
  // Compared in milliseconds: a stall of milliseconds::max() does not fit in the clock's unit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_deadline_ - now);
  const auto until = stall_ < left ? now + stall_ : read_deadline_;
  // One call that sleeps until bytes come or the stall has passed, where trying first and then
  // waiting for readiness takes three: a small request's bytes usually come a moment after its
  // connection is accepted.
  if (stall_is_receive_timeout_ && stall_ < left) {
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      // A timeout that ended early, or a socket that does not block after all: the wait below
      // keeps to the stall.
      break;
    }
  }
  // Bytes already here are taken without waiting for them first: a request usually arrives
  // with its connection.
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
    if (errno != EINTR && !wait_ready(POLLIN, until)) return 0;
  }
}

bool SocketStream::send_all(std::string_view bytes) {
  const auto until = steady_clock::now() + write_patience_;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a client that went away must not raise SIGPIPE in the node.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(POLLOUT, until)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void SocketStream::drain_after_refusal(std::chrono::milliseconds patience) {
  ::shutdown(fd_, SHUT_WR);
  // Bounded in bytes as well as time: a client that keeps sending is cut all the same.
  constexpr std::size_t kMostDrained = 1 << 20;
  const auto until = steady_clock::now() + patience;
  std::size_t drained = 0;
  char piece[4096];
  while (drained < kMostDrained && wait_ready(POLLIN, until)) {
    const ssize_t got = ::recv(fd_, piece, sizeof piece, MSG_DONTWAIT);
    if (got == 0) return;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    drained += static_cast<std::size_t>(got);
  }
}

}  // namespace orvane::rpc::detail
