// Two-node set-ups on loopback sockets: one io_context run by one thread for the nodes' tasks,
// listeners on 127.0.0.1 port 0, and a blocking "raw peer" socket for tests that speak the wire
// protocol by hand. Every wait is bounded.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "fixtures/wait.h"
#include "network/connection.h"
#include "network/frame.h"
#include "network/p2p_network.h"

namespace orvane::network::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr auto kWaitBound = std::chrono::seconds(15);

// Polls `done` until it holds or the bound passes; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration bound = kWaitBound) {
  return fixtures::wait_until(done, bound, std::chrono::milliseconds(5));
}

// The io_context of the nodes' tasks and the threads that run it: one, or as many as a daemon
// runs, for what depends on tasks running beside each other.
class IoThread {
 public:
  explicit IoThread(unsigned threads = 1) : work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThread() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A listener on 127.0.0.1 with an ephemeral port, accepting without blocking forever.
class Listener {
 public:
  explicit Listener(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.non_blocking(true);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  std::optional<tcp::socket> accept() {
    std::optional<tcp::socket> out;
    eventually([&] {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (!ec) out.emplace(std::move(s));
      return out.has_value();
    });
    if (out) out->non_blocking(false);
    return out;
  }
  // True when a connection was waiting to be accepted (it is accepted and closed).
  bool has_waiting() {
    boost::system::error_code ec;
    tcp::socket s = acceptor_.accept(ec);
    return !ec;
  }

 private:
  tcp::acceptor acceptor_;
};

// Everything a node's channels delivered so far, collected on the test thread.
struct Inbox {
  std::vector<NetworkEvent> events;
  std::vector<std::vector<std::string>> peer_lists;
  std::vector<HelloItem> hellos;
  std::vector<NewConnection> registrations;

  void collect(const MainLoopChannels& channels) {
    for (auto& e : channels.events.drain()) events.push_back(std::move(e));
    for (auto& l : channels.peer_lists.drain()) peer_lists.push_back(std::move(l));
    for (auto& h : channels.hellos.drain()) hellos.push_back(std::move(h));
    for (auto& s : channels.registrations.drain()) registrations.push_back(std::move(s));
  }
  std::size_t count(NetworkEvent::Kind kind) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.kind == kind ? 1 : 0;
    return n;
  }
  const NetworkEvent* first(NetworkEvent::Kind kind) const {
    for (const auto& e : events) {
      if (e.kind == kind) return &e;
    }
    return nullptr;
  }
};

// A peer driven by hand over a blocking socket with a receive timeout, for checking bytes on
// the wire.
class RawPeer {
 public:
  explicit RawPeer(tcp::socket socket) : socket_(std::move(socket)) {
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // The next frame's body; nothing when the stream ended, failed or timed out.
  std::optional<core::Bytes> read_body() {
    std::array<std::uint8_t, 4> prefix{};
    boost::system::error_code ec;
    asio::read(socket_, asio::buffer(prefix), ec);
    if (ec) return std::nullopt;
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                 (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | prefix[3];
    core::Bytes body(length);
    asio::read(socket_, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    return body;
  }
  std::optional<WireMessage> read_plain() {
    auto body = read_body();
    if (!body) return std::nullopt;
    auto m = WireMessage::decode(*body);
    if (!m) return std::nullopt;
    return *m;
  }
  int native_handle() { return socket_.native_handle(); }
  void write_raw(const core::Bytes& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }
  void write_plain(const WireMessage& m) { write_raw(encode_frame(m.to_bytes())); }
  // True when the other side has closed the connection.
  // Whatever still arrives is read and dropped; false when the receive timeout passes first.
  bool closed_by_peer() {
    std::array<std::uint8_t, 4096> sink{};
    for (;;) {
      boost::system::error_code ec;
      socket_.read_some(asio::buffer(sink), ec);
      if (!ec) continue;
      return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }

 private:
  tcp::socket socket_;
};

}  // namespace orvane::network::testing
