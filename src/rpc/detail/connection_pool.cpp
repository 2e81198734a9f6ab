#include "rpc/detail/connection_pool.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rpc/log.h"

namespace orvane::rpc::detail {
namespace {

std::optional<boost::asio::ip::address> address_of(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    return boost::asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    return boost::asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return std::nullopt;
}

// After a failed accept that will fail again at once (no descriptors left, no memory), so that
// the waiting threads do not spin on it.
constexpr std::chrono::milliseconds kAcceptFailurePause{10};

}  // namespace

ConnectionPool::Shared::~Shared() {
  if (listener >= 0) ::close(listener);
  if (stop_event >= 0) ::close(stop_event);
}

ConnectionPool::ConnectionPool(int listener, std::size_t max_threads, Serve serve) {
  shared_->listener = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
  shared_->stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  shared_->max_threads = max_threads;
  shared_->serve = std::move(serve);
}

ConnectionPool::~ConnectionPool() { stop(); }

bool ConnectionPool::start() {
  if (shared_->listener < 0 || shared_->stop_event < 0) {
    rpc_log()->error("RPC: could not set up the connection threads: {}",
                     std::error_code(errno, std::system_category()).message());
    return false;
  }
  return add_thread(shared_);
}

void ConnectionPool::stop() {
  if (shared_->stopping.exchange(true)) return;
  // Wakes every waiting thread, now and at every later wait, since nobody reads it back.
  if (shared_->stop_event >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(shared_->stop_event, &one, sizeof one);
  }
  // Refuses new clients at once instead of leaving them in the backlog.
  if (shared_->listener >= 0) ::shutdown(shared_->listener, SHUT_RDWR);
}

std::size_t ConnectionPool::threads() const { return shared_->threads.load(); }

bool ConnectionPool::add_thread(const std::shared_ptr<Shared>& shared) {
  std::size_t threads = shared->threads.load();
  do {
    if (threads >= shared->max_threads) return false;
  } while (!shared->threads.compare_exchange_weak(threads, threads + 1));
  shared->waiting.fetch_add(1);
  try {
    std::thread(worker, shared).detach();
  } catch (const std::system_error&) {
    shared->waiting.fetch_sub(1);
    shared->threads.fetch_sub(1);
    rpc_log()->error("RPC: could not start a connection thread");
    return false;
  }
  return true;
}

void ConnectionPool::worker(const std::shared_ptr<Shared>& shared) {
  // Each thread waits on a readiness set of its own in which the listening socket is exclusive:
  // a connection wakes one waiting thread, not all of them, and the earliest started of those
  // waiting, so under light load the same thread, still warm, takes every connection while the
  // others sleep. The stop event wakes them all.
  const int ready_set = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event listener_event{};
  listener_event.events = EPOLLIN | EPOLLEXCLUSIVE;
  epoll_event stop_event{};
  stop_event.events = EPOLLIN;
  stop_event.data.fd = shared->stop_event;
  if (ready_set < 0 ||
      ::epoll_ctl(ready_set, EPOLL_CTL_ADD, shared->listener, &listener_event) != 0 ||
      ::epoll_ctl(ready_set, EPOLL_CTL_ADD, shared->stop_event, &stop_event) != 0) {
    rpc_log()->error("RPC: a connection thread could not wait for connections: {}",
                     std::error_code(errno, std::system_category()).message());
  } else {
    while (!shared->stopping.load()) {
      epoll_event events[2];
      const int ready = ::epoll_wait(ready_set, events, 2, -1);
      if (ready <= 0) continue;  // EINTR; nothing else can fail with these arguments
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd =
          ::accept4(shared->listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        // Another thread was quicker, or a client gave up before it was accepted.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
            shared->stopping.load()) {
          continue;
        }
        rpc_log()->error("RPC connection error: {}",
                         std::error_code(error, std::system_category()).message());
        std::this_thread::sleep_for(kAcceptFailurePause);
        continue;
      }
      AcceptedSocket socket(fd, address_of(peer));
      // The last thread waiting for a connection starts the next one before it serves its own.
      if (shared->waiting.fetch_sub(1) == 1) add_thread(shared);
      shared->serve(std::move(socket));
      shared->waiting.fetch_add(1);
    }
  }
  if (ready_set >= 0) ::close(ready_set);
  shared->waiting.fetch_sub(1);
  shared->threads.fetch_sub(1);
}

}  // namespace orvane::rpc::detail
