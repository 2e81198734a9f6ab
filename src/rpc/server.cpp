#include "rpc/server.h"

#include <charconv>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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
    if (close == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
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

// Runs on a pool thread; the slots are given back however the handling ends.
void rpc_connection_thread(AcceptedSocket socket, std::shared_ptr<const RpcConnectionContext> context,
                           std::shared_ptr<std::atomic<std::uint64_t>> active,
                           std::unique_ptr<detail::AddressSlots::Slot> address_slot,
                           std::unique_ptr<detail::ConnectionRoster::Entry> roster_entry) {
  struct SlotRelease {
    std::atomic<std::uint64_t>& active;
    ~SlotRelease() { active.fetch_sub(1); }
  } release{*active};
  // Given back before the cap slot, so an address is never counted for a finished connection.
  const auto address_release = std::move(address_slot);
  // Leaves the roster before the slots are given back.
  const auto served = std::move(roster_entry);
  try {
    handle_rpc_connection(std::move(socket), *context);
  } catch (const std::exception& fault) {
    rpc_log()->error("RPC connection handler fault: {}", fault.what());
  } catch (...) {
    rpc_log()->error("RPC connection handler fault: unknown exception");
  }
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

RpcServer::~RpcServer() {
  pool_.reset();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

std::expected<std::unique_ptr<RpcServer>, std::error_code> RpcServer::start(std::string_view listen_address,
                                                                            RpcHandlers handlers,
                                                                            RpcServerSettings settings) {
  auto failed = [&](std::error_code error) {
    rpc_log()->error("Failed to bind RPC HTTP server on {}: {}", listen_address, error.message());
    return std::unexpected(error);
  };
  const auto parts = split_listen_address(listen_address);
  if (!parts) return failed(parts.error());

  std::unique_ptr<RpcServer> server(new RpcServer(std::move(handlers), std::move(settings)));
  boost::system::error_code error;
  tcp::resolver resolver(server->io_);
  const auto candidates = resolver.resolve(parts->host, parts->port, tcp::resolver::numeric_service, error);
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

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return failed(std::error_code(errno, std::system_category()));
  server->wake_read_ = wake[0];
  server->wake_write_ = wake[1];

  rpc_log()->info("RPC HTTP server listening on {}", listen_address);
  const auto local = server->local_endpoint();
  if (!is_loopback_address(local.address()) && !configured_rpc_token()) {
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
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(wake_write_, &byte, 1);
}

void RpcServer::serve() {
  while (!stopping_.load()) {
    pollfd entries[2] = {{acceptor_.native_handle(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) continue;  // EINTR; nothing else can fail with these arguments
    if (entries[1].revents != 0 || stopping_.load()) return;
    // Take every connection already queued before polling again.
    if (entries[0].revents != 0) {
      while (!stopping_.load() && accept_one()) {
      }
    }
  }
}

bool RpcServer::accept_one() {
  boost::system::error_code error;
  tcp::socket socket = acceptor_.accept(error);
  if (error == asio::error::would_block || error == asio::error::try_again) return false;
  if (error) {
    rpc_log()->error("RPC connection error: {}", error.message());
    return false;
  }
  // The thread takes the bare descriptor: an Asio socket would tie it to this server's
  // io_context, which may be gone before the thread ends.
  AcceptedSocket accepted(socket.release(error));
  if (error) return true;
  std::unique_ptr<detail::AddressSlots::Slot> address_slot;
  if (const auto peer = accepted.peer_address()) {
    address_slot = address_slots_->take(*peer);
    if (!address_slot) {
      rpc_log()->warn("RPC: {} already holds {} connection(s), dropping incoming connection", peer->to_string(),
                      context_->settings.max_connections_per_address);
      return true;  // the socket closes with `accepted`
    }
  }
  // A client over its address's share is refused above without costing anyone a slot; only
  // then may a newcomer close the connection served longest.
  if (active_->load() >= kMaxRpcConnections) {
    if (!roster_->close_oldest(std::chrono::steady_clock::now(), kEvictionMinAge)) {
      rpc_log()->warn("RPC: connection cap ({}) reached, dropping incoming connection", kMaxRpcConnections);
      return true;  // the socket closes with `accepted`
    }
    rpc_log()->warn("RPC: connection cap ({}) reached, closing the connection served longest", kMaxRpcConnections);
  }
  active_->fetch_add(1);
  // Entered here rather than on the connection's thread, so that the roster holds every
  // connection the cap counts, in the order they were accepted, even while a loaded machine has
  // yet to start their threads. The roster shuts a socket down through a descriptor of its own,
  // so closing it for a newcomer never reaches a descriptor number the system has handed out again.
  auto roster_entry = roster_->add(accepted.fd(), std::chrono::steady_clock::now());
  const bool started = pool_->run([socket = std::move(accepted), context = context_, active = active_,
                                   slot = std::move(address_slot), entry = std::move(roster_entry)]() mutable {
    rpc_connection_thread(std::move(socket), std::move(context), std::move(active), std::move(slot),
                          std::move(entry));
  });
  if (!started) {
    // The socket went down with the job, so the client sees it closed.
    active_->fetch_sub(1);
    rpc_log()->error("RPC: could not start a connection thread");
  }
  return true;
}

void run_rpc_server(std::string_view listen_address, RpcHandlers handlers, RpcServerSettings settings) {
  auto server = RpcServer::start(listen_address, std::move(handlers), std::move(settings));
  if (!server) return;
  (*server)->serve();
}

}  // namespace orvane::rpc
