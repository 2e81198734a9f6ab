// The JSON-RPC endpoint: a pool of threads that each accept a connection and serve it from
// accept to close, at most kMaxRpcConnections connections at once; the threads outlive their
// connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rpc/connection.h"
#include "rpc/detail/address_slots.h"
#include "rpc/detail/connection_pool.h"
#include "rpc/detail/connection_roster.h"

namespace orvane::rpc {

inline constexpr std::uint64_t kMaxRpcConnections = 64;
// Threads kept for connections: one for each connection the cap allows, and one more that meets
// a newcomer while every slot is taken, to refuse it or close the connection served longest.
inline constexpr std::size_t kRpcConnectionThreads = kMaxRpcConnections + 1;
// With every connection slot taken, a newcomer closes the connection served longest, if that
// began at least this long ago; otherwise the newcomer is dropped.
inline constexpr std::chrono::milliseconds kEvictionMinAge{1'000};
inline constexpr std::string_view kDefaultRpcListen = "127.0.0.1:8545";

// True for addresses that only this machine can reach (127.0.0.0/8, ::1 and the IPv4-mapped
// form of the former).
bool is_loopback_address(const boost::asio::ip::address& address);

class RpcServer {
 public:
  // Resolves "host:port" (an IPv6 host in brackets) and binds the first address that takes,
  // logging the outcome as the node does at start; the error of the last attempt otherwise.
  static std::expected<std::unique_ptr<RpcServer>, std::error_code> start(
      std::string_view listen_address, RpcHandlers handlers, RpcServerSettings settings = {});
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Accepts until stop(), on the pool's threads; returns then, and connection threads still
  // running finish on their own.
  void serve();
  // May be called from any thread.
  void stop();
  std::uint64_t active_connections() const { return active_->load(); }
  // What the requests in flight hold.
  const RequestByteBudget& request_budget() const { return *context_->request_budget; }
  // Threads kept for connections, busy or idle; never more than kRpcConnectionThreads.
  std::size_t pool_threads() const { return pool_ ? pool_->threads() : 0; }

 private:
  RpcServer(RpcHandlers handlers, RpcServerSettings settings);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const RpcConnectionContext> context_;
  // Shared with the connection threads, which may outlive the server.
  std::shared_ptr<std::atomic<std::uint64_t>> active_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<detail::AddressSlots> address_slots_;
  std::shared_ptr<detail::ConnectionRoster> roster_ = std::make_shared<detail::ConnectionRoster>();
  // Made once bound; idle threads end with it, busy ones finish on their own.
  std::unique_ptr<detail::ConnectionPool> pool_;
  std::atomic<bool> stopping_{false};
};

// The body of the server thread: binds and serves for ever; returns only when binding fails.
void run_rpc_server(std::string_view listen_address, RpcHandlers handlers,
                    RpcServerSettings settings = {});

}  // namespace orvane::rpc
