#include "rpc/connection.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "rpc/detail/socket_stream.h"
#include "core/codec/utf8.h"
#include "rpc/detail/text.h"
#include "rpc/log.h"
#include "rpc/request_source.h"

namespace orvane::rpc {

namespace {

// An answer this large (a rich address's outputs, a batch of blocks) is built whole on its
// connection's thread: a JSON tree several times its size, then its text. Once freed, the
// allocator keeps those pages for later, in the arena of that thread, so a burst of such answers
// on many connections leaves the node holding its peak for good.
constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kTrimInterval{1000};

std::atomic<int> large_answers_in_flight{0};
std::atomic<std::int64_t> last_trim_ms{0};

// Gives the freed pages back when the last large answer of a burst is gone, or at most once a
// second while a burst lasts: a walk of the allocator's arenas, which small answers never pay.
void large_answer_done() {
  const bool last = large_answers_in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t previous = last_trim_ms.load(std::memory_order_relaxed);
  if (!last && now - previous < kTrimInterval.count()) return;
  if (!last_trim_ms.compare_exchange_strong(previous, now, std::memory_order_relaxed) && !last) return;
  ::malloc_trim(0);
}

}  // namespace

std::optional<std::string> configured_rpc_token() {
  const char* value = std::getenv(kRpcAuthVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool bearer_token_matches(const std::optional<std::string>& authorization, std::string_view token) {
  if (!authorization) return false;
  const std::string expected = "Bearer " + std::string(token);
  // Only the length can be learnt from the timing, never how much of the token matched.
  return authorization->size() == expected.size() &&
         CRYPTO_memcmp(authorization->data(), expected.data(), expected.size()) == 0;
}

std::string mask_authorization(std::string_view request_text) {
  std::string out;
  out.reserve(request_text.size() + 2);
  for (;;) {
    const auto newline = request_text.find('\n');
    std::string_view line = request_text.substr(0, newline);
    const bool carriage_return = line.ends_with('\r');
    if (carriage_return) line.remove_suffix(1);
    if (detail::ascii_lower(line.substr(0, 14)) == "authorization:") {
      out += "authorization: <redacted>";
    } else {
      out += line;
    }
    // The last line, which has no break of its own, ends like a header line.
    out += newline == std::string_view::npos || carriage_return ? "\r\n" : "\n";
    if (newline == std::string_view::npos) break;
    request_text.remove_prefix(newline + 1);
  }
  return out;
}

bool answer_rpc_request(RpcStream& stream, const RpcConnectionContext& context) {
  const auto token = configured_rpc_token();
  auto request = read_rpc_request(stream, context.request_budget.get());
  if (!request) return false;  // answered 413 or 503
  if (token && !bearer_token_matches(request->authorization, *token)) {
    stream.send_all(kUnauthorized);
    return true;
  }
  // Valid text is used where it lies; only a request with broken sequences is copied.
  std::string repaired;
  std::string_view text = request->bytes;
  if (core::check_utf8(text)) {
    repaired = core::lossy_utf8(text);
    text = repaired;
  }
  if (auto log = rpc_log(); log->should_log(spdlog::level::debug)) {
    log->debug("RPC raw received ({} bytes, chunked={}): {}", request->bytes.size(), request->chunked,
               mask_authorization(text));
  }
  std::string answer;
  if (text.starts_with("GET ")) {
    answer = context.handlers.serve_get ? context.handlers.serve_get(text) : std::string(kNotFound);
  } else if (request->chunked) {
    answer = answer_json_rpc(context.handlers.dispatch, decode_chunked_body(rpc_body_view(text)));
  } else {
    answer = answer_json_rpc(context.handlers.dispatch, rpc_body_view(text, request->content_length));
  }
  if (answer.size() < kLargeAnswerBytes) {
    stream.send_all(answer);
    return true;
  }
  large_answers_in_flight.fetch_add(1, std::memory_order_acq_rel);
  stream.send_all(answer);
  std::string().swap(answer);
  large_answer_done();
  return true;
}

AcceptedSocket::~AcceptedSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<boost::asio::ip::address> AcceptedSocket::peer_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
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

void handle_rpc_connection(AcceptedSocket socket, const RpcConnectionContext& context) {
  const auto& settings = context.settings;
  detail::SocketStream stream(socket.fd(), settings.request_deadline, settings.request_deadline);
  const auto peer = socket.peer_address();
  // Without a peer address there is nothing to count the connection against.
  if (peer && settings.rate_limiter && !settings.rate_limiter->admit(*peer, settings.rate_clock())) {
    stream.send_all(kTooManyRequests);
    stream.drain_after_refusal(settings.refusal_drain);
    return;
  }
  const RequestSourceScope source(peer ? std::optional(request_source_key(*peer)) : std::nullopt);
  if (!answer_rpc_request(stream, context)) stream.drain_after_refusal(settings.refusal_drain);
}

}  // namespace orvane::rpc
