// What the tests that run whole nodes share: free loopback ports, a JSON-RPC call, and a data
// directory holding a stored chain.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/block.h"
#include "fixtures/chain.h"
#include "fixtures/keys.h"
#include "fixtures/wait.h"
#include "storage/chain_state.h"
#include "storage/storage.h"

namespace orvane::node::testing {

// A TCP socket on the loopback address, listening when asked; closed with the object.
struct LoopbackSocket {
  int fd = -1;
  std::uint16_t port = 0;
  explicit LoopbackSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (listening) ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(fd); }
};

// A port nobody listens on right now.
inline std::uint16_t free_port() { return LoopbackSocket(false).port; }

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One JSON-RPC call over HTTP; the server gets a few seconds to come up. Null when nothing
// answered.
inline nlohmann::json rpc_call(std::uint16_t port, const std::string& method,
                               const nlohmann::json& params = nlohmann::json::array()) {
  const std::string body =
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Until the server listens.
  int fd = -1;
  const bool listening = fixtures::wait_until(
      [&] {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        ::close(fd);
        return false;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  if (!listening) return nullptr;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  ::close(fd);
  const std::size_t start = response.find("\r\n\r\n");
  if (start == std::string::npos) return nullptr;
  return nlohmann::json::parse(response.substr(start + 4), nullptr, false);
}

// A data directory whose store holds genesis and `count` blocks above it.
inline void store_chain(const std::filesystem::path& dir, int count) {
  auto store = storage::open_storage(storage::StorageConfig{dir.string(), 8});
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  storage::ChainState state;
  state.storage = *store;
  fixtures::ChainBuilder chain(fixtures::test_key(1), fixtures::bare_chain_style());
  for (int i = 0; i < count; ++i) chain.add(fixtures::BlockParts());
  for (const core::Block& block : chain.blocks()) ASSERT_TRUE(state.put_block(block).has_value());
}

}  // namespace orvane::node::testing
