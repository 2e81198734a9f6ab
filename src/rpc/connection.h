// One accepted connection: rate check, token check, one request read, one answer, close.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "rpc/json_rpc.h"
#include "rpc/rate_limiter.h"
#include "rpc/request_reader.h"

namespace orvane::rpc {

inline constexpr std::string_view kTooManyRequests =
    "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 10\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

inline constexpr std::uint64_t kDefaultConnectionsPerAddress = 16;
// A client sends its request whole: one that stops for this long has stopped.
inline constexpr std::chrono::milliseconds kUploadStall{5'000};

// The variable the daemon reads the operator's token from at start-up, when --rpc-auth gives none.
inline constexpr const char* kRpcAuthVariable = "ORVANE_RPC_AUTH";

// The complete answer to a request whose text begins with "GET ".
using RpcGetHandler = std::function<std::string(std::string_view request_text)>;

struct RpcHandlers {
  RpcDispatch dispatch;
  RpcGetHandler serve_get;  // when empty, every GET path is answered 404
};

struct RpcServerSettings {
  // One bound on reading the whole request, header and body; the same length bounds the
  // client's taking of each answer. Slow clients thus cannot hold a connection slot for long.
  std::chrono::milliseconds request_deadline{30'000};
  // The clock of the rate windows.
  std::function<std::chrono::steady_clock::time_point()> rate_clock = [] {
    return std::chrono::steady_clock::now();
  };
  // Shared by every connection; the server makes an empty one when none is given.
  std::shared_ptr<RpcRateLimiter> rate_limiter;
  // Connections one client address may hold at once, loopback included: the cap of 64 is
  // shared by every client, and slow connections from one address must not take all of it.
  std::uint64_t max_connections_per_address = kDefaultConnectionsPerAddress;
  // The bytes requests in flight may hold, in each share and from each address; the server makes
  // the budget.
  RequestBudgetLimits request_budget;
  // How long a request may go without a byte arriving before it is taken as it stands: an upload
  // that stalls gives back its connection and its bytes in seconds, not at the deadline.
  std::chrono::milliseconds upload_stall{kUploadStall};
  // How long a refused client (429, 401, 413, 503) is given to stop sending once the answer is
  // written, so that it reads the answer instead of a reset.
  std::chrono::milliseconds refusal_drain{500};
  // The token every request must carry, GET or POST (rpc_token_from); nullopt: no authentication.
  std::optional<std::string> auth_token;
};

struct RpcConnectionContext {
  RpcHandlers handlers;
  RpcServerSettings settings;
  std::shared_ptr<RequestByteBudget> request_budget;  // nullptr: no bound
  // The accepted sockets come with a receive timeout of settings.upload_stall, taken from the
  // listening socket.
  bool stall_is_receive_timeout = false;
};

// The token the operator gave (--rpc-auth, its file, or ORVANE_RPC_AUTH); nullopt (no
// authentication) when none was given or it is empty. A value that is not valid UTF-8 is kept: no
// header can match it, so every request is refused rather than the endpoint silently left open.
std::optional<std::string> rpc_token_from(std::optional<std::string_view> text);

// The request text as the debug log shows it: every Authorization line, in any case, replaced.
// Lines end at a line feed with or without a carriage return before it, as the reader reads
// them, so no header the reader takes reaches the log.
std::string mask_authorization(std::string_view request_text);

// Everything after the rate check, over any stream; `source` is the client's address text, empty
// when unknown. False when the request was refused before it was read whole (401, 413, 503): the
// client may still be sending.
bool answer_rpc_request(RpcStream& stream, const RpcConnectionContext& context,
                        std::string source = {});

// The descriptor of an accepted connection and the client's address as accept gave it, closed
// with its owner. It keeps no tie to the accepting server's event machinery, so a connection
// thread may outlive the server.
class AcceptedSocket {
 public:
  AcceptedSocket(int fd, std::optional<boost::asio::ip::address> peer)
      : fd_(fd), peer_(std::move(peer)) {}
  ~AcceptedSocket();
  AcceptedSocket(AcceptedSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), peer_(std::move(other.peer_)) {}
  AcceptedSocket& operator=(AcceptedSocket&&) = delete;
  AcceptedSocket(const AcceptedSocket&) = delete;

  int fd() const { return fd_; }
  // nullopt when the peer's address is not known.
  const std::optional<boost::asio::ip::address>& peer_address() const { return peer_; }
  // Closes the descriptor now rather than with the owner.
  void close();

 private:
  int fd_;
  std::optional<boost::asio::ip::address> peer_;
};

// Serves the one request of `socket`; the caller closes it.
void handle_rpc_connection(const AcceptedSocket& socket, const RpcConnectionContext& context);

}  // namespace orvane::rpc
