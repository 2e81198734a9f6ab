#include "rpc/server.h"

#include <charconv>
#include <string>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include "rpc/log.h"

namespace orvane::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct HostPort {
  std::string host;
  std::string port;
};

std::expected<HostPort, std::error_code> split_listen_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || parsed != std::errc() || end != port.data() + port.size()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return HostPort{std::string(host), std::to_string(number)};
}

// Accepted sockets take the receive timeout of their listener, so each connection's reads wait
// at most the upload stall in the kernel without a call of their own to set it. A stall longer
// than this (none at all is milliseconds::max()) is left to the readiness waits.
constexpr std::chrono::hours kLongestReceiveTimeout{24};

bool set_stall_receive_timeout(int listener, std::chrono::milliseconds stall) {
  if (stall <= std::chrono::milliseconds::zero() || stall > kLongestReceiveTimeout) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(stall);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(stall - seconds).count());
  return ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

// What every connection thread shares to admit and serve a connection; it may outlive the server.
struct Admission {
  std::shared_ptr<const RpcConnectionContext> context;
  std::shared_ptr<std::atomic<std::uint64_t>> active;
  std::shared_ptr<detail::AddressSlots> address_slots;
  std::shared_ptr<detail::ConnectionRoster> roster;
};

// Serves the admitted connection; everything it holds is given back however the handling ends.
void rpc_connection_thread(AcceptedSocket socket, const Admission& admission,
                           std::unique_ptr<detail::AddressSlots::Slot> address_slot) {
  struct SlotRelease {
    std::atomic<std::uint64_t>& active;
    ~SlotRelease() { active.fetch_sub(1); }
  } release{*admission.active};
  // Given back before the cap slot, so an address is never counted for a finished connection.
  const auto address_release = std::move(address_slot);
  {
    // Entered once the connection counts against the cap, so that the roster holds every
    // connection the cap counts; left before the socket closes (the roster may shut it down).
    const auto served = admission.roster->add(socket.fd(), std::chrono::steady_clock::now());
    try {
      handle_rpc_connection(socket, *admission.context);
    } catch (const std::exception& fault) {
      rpc_log()->error("RPC connection handler fault: {}", fault.what());
    } catch (...) {
      rpc_log()->error("RPC connection handler fault: unknown exception");
    }
  }
  socket.close();
}

// Runs on the thread that accepted the connection, and serves it there unless it is refused.
void admit_and_serve(AcceptedSocket socket, const Admission& admission) {
  std::unique_ptr<detail::AddressSlots::Slot> address_slot;
  if (const auto& peer = socket.peer_address()) {
    address_slot = admission.address_slots->take(*peer);
    if (!address_slot) {
      rpc_log()->warn("RPC: {} already holds {} connection(s), dropping incoming connection",
                      peer->to_string(), admission.context->settings.max_connections_per_address);
      return;  // the socket closes with `socket`
    }
  }
  // A slot below the cap is taken in one step: several threads accept at once, and two of them
  // must not both take the last slot.
  auto& active = *admission.active;
  std::uint64_t held = active.load();
  while (held < kMaxRpcConnections && !active.compare_exchange_weak(held, held + 1)) {}
  // A client over its address's share is refused above without costing anyone a slot; only
  // then may a newcomer close the connection served longest. The connection closed for it
  // counts until its thread has finished, as the slot it makes is taken at once.
  if (held >= kMaxRpcConnections) {
    if (!admission.roster->close_oldest(std::chrono::steady_clock::now(), kEvictionMinAge)) {
      rpc_log()->warn("RPC: connection cap ({}) reached, dropping incoming connection",
                      kMaxRpcConnections);
      return;
    }
    rpc_log()->warn("RPC: connection cap ({}) reached, closing the connection served longest",
                    kMaxRpcConnections);
    active.fetch_add(1);
  }
  rpc_connection_thread(std::move(socket), admission, std::move(address_slot));
}

}  // namespace

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
}

RpcServer::RpcServer(RpcHandlers handlers, RpcServerSettings settings) : acceptor_(io_) {
  if (!settings.rate_limiter) settings.rate_limiter = std::make_shared<RpcRateLimiter>();
  address_slots_ = std::make_shared<detail::AddressSlots>(settings.max_connections_per_address);
  auto budget = std::make_shared<RequestByteBudget>(settings.request_budget);
  context_ = std::make_shared<const RpcConnectionContext>(
      RpcConnectionContext{std::move(handlers), std::move(settings), std::move(budget)});
}

RpcServer::~RpcServer() { pool_.reset(); }

std::expected<std::unique_ptr<RpcServer>, std::error_code> RpcServer::start(
    std::string_view listen_address, RpcHandlers handlers, RpcServerSettings settings) {
  auto failed = [&](std::error_code error) {
    rpc_log()->error("Failed to bind RPC HTTP server on {}: {}", listen_address, error.message());
    return std::unexpected(error);
  };
  const auto parts = split_listen_address(listen_address);
  if (!parts) return failed(parts.error());

  std::unique_ptr<RpcServer> server(new RpcServer(std::move(handlers), std::move(settings)));
  boost::system::error_code error;
  tcp::resolver resolver(server->io_);
  const auto candidates =
      resolver.resolve(parts->host, parts->port, tcp::resolver::numeric_service, error);
  if (error) return failed(error);
  if (candidates.empty()) return failed(std::make_error_code(std::errc::address_not_available));

  bool bound = false;
  for (const auto& candidate : candidates) {
    boost::system::error_code attempt;
    tcp::acceptor& acceptor = server->acceptor_;
    if (acceptor.is_open()) acceptor.close(attempt);
    acceptor.open(candidate.endpoint().protocol(), attempt);
    if (!attempt) acceptor.set_option(tcp::acceptor::reuse_address(true), attempt);
    if (!attempt) acceptor.bind(candidate.endpoint(), attempt);
    if (!attempt) acceptor.listen(asio::socket_base::max_listen_connections, attempt);
    if (!attempt) acceptor.non_blocking(true, attempt);
    if (!attempt) {
      bound = true;
      break;
    }
    error = attempt;
  }
  if (!bound) return failed(error);
  if (set_stall_receive_timeout(server->acceptor_.native_handle(),
                                server->context_->settings.upload_stall)) {
    auto context = *server->context_;
    context.stall_is_receive_timeout = true;
    server->context_ = std::make_shared<const RpcConnectionContext>(std::move(context));
  }

  Admission admission{server->context_, server->active_, server->address_slots_, server->roster_};
  server->pool_ = std::make_unique<detail::ConnectionPool>(
      server->acceptor_.native_handle(), kRpcConnectionThreads,
      [admission = std::move(admission)](AcceptedSocket socket) {
        admit_and_serve(std::move(socket), admission);
      });

  rpc_log()->info("RPC HTTP server listening on {}", listen_address);
  const auto local = server->local_endpoint();
  if (!is_loopback_address(local.address()) && !server->context_->settings.auth_token) {
    rpc_log()->warn(
        "RPC HTTP server on {} is reachable beyond this machine and ORVANE_RPC_AUTH is not set: every method "
        "is open to anyone who can connect",
        listen_address);
  }
  return server;
}

tcp::endpoint RpcServer::local_endpoint() const {
  boost::system::error_code error;
  return acceptor_.local_endpoint(error);
}

void RpcServer::stop() {
  stopping_.store(true);
  stopping_.notify_all();
  pool_->stop();
}

void RpcServer::serve() {
  if (stopping_.load()) return;
  if (!pool_->start()) return;
  stopping_.wait(false);
}

void run_rpc_server(std::string_view listen_address, RpcHandlers handlers,
                    RpcServerSettings settings) {
  auto server = RpcServer::start(listen_address, std::move(handlers), std::move(settings));
  if (!server) return;
  (*server)->serve();
}

}  // namespace orvane::rpc
