// A server on 127.0.0.1 with an ephemeral port for one test, a blocking test client, a capture
// of the server's log lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/common.h>

#include "fixtures/log_capture.h"
#include "fixtures/wait.h"
#include "rpc/log.h"
#include "rpc/server.h"

namespace orvane::rpc::testing {

// Generous, because a loaded machine may be slow to schedule the server's threads.
inline constexpr std::chrono::seconds kClientPatience{30};

using fixtures::LogLine;

// Records what the server's logger writes while it lives, from `level` on.
class LogCapture : public fixtures::LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info)
      : fixtures::LogCapture({rpc_log()}, level) {}
};

// A server accepting on its own thread until the test ends.
class TestServer {
 public:
  explicit TestServer(RpcHandlers handlers, RpcServerSettings settings = {}) {
    auto started = RpcServer::start("127.0.0.1:0", std::move(handlers), std::move(settings));
    if (!started)
      throw std::runtime_error("test server did not bind: " + started.error().message());
    server_ = std::move(*started);
    loop_ = std::thread([this] { server_->serve(); });
  }
  ~TestServer() {
    server_->stop();
    loop_.join();
  }

  RpcServer& server() { return *server_; }
  std::uint16_t port() const { return server_->local_endpoint().port(); }

  // Waits, within the client patience, until `done` holds.
  bool wait_until(const std::function<bool()>& done) const {
    return fixtures::wait_until(done, kClientPatience);
  }

 private:
  std::unique_ptr<RpcServer> server_;
  std::thread loop_;
};

// A blocking client connection to 127.0.0.1.
class Client {
 public:
  // `source` picks the client's own loopback address (127.0.0.1 unless given), so one test can
  // be several clients.
  explicit Client(std::uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval patience{static_cast<time_t>(kClientPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      // Not bound to it, the client would speak from 127.0.0.1 and a test of several sources
      // would pass or fail for the wrong one: connected() says it is not there instead.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Everything until the server closes; `reset` tells whether it ended in an error instead.
  std::string read_to_end(bool* reset = nullptr) {
    std::string out;
    char piece[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, piece, sizeof piece, 0);
      if (got > 0) {
        out.append(piece, static_cast<std::size_t>(got));
        continue;
      }
      if (reset) *reset = got < 0;
      return out;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One request on a fresh connection, and the whole answer.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  Client client(port);
  EXPECT_TRUE(client.connected());
  client.send(request);
  return client.read_to_end();
}

}  // namespace orvane::rpc::testing
