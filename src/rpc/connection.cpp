#include "rpc/connection.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include <unistd.h>

#include "rpc/detail/socket_stream.h"
#include "core/codec/utf8.h"
#include "rpc/detail/heap_trim.h"
#include "rpc/detail/text.h"
#include "rpc/log.h"
#include "rpc/request_source.h"

namespace orvane::rpc {

namespace {

// A request or an answer this large (a block submitted, a rich address's outputs, a batch of
// blocks) is held whole on its connection's thread: the request's text and its tree, then the
// answer's tree and text. Once freed, the allocator keeps those pages for later, in the arena of
// that thread, so a burst of such requests on many connections leaves the node holding its peak
// for good.
constexpr std::size_t kLargeExchangeBytes = std::size_t{1} << 20;

std::atomic<int> large_exchanges_in_flight{0};

void large_exchange_done() {
  const bool last = large_exchanges_in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1;
  detail::trim_heap_after_large_work(last);
}

// Counts one large exchange from its start to its end, where it trims.
class LargeExchange {
 public:
  LargeExchange() { large_exchanges_in_flight.fetch_add(1, std::memory_order_acq_rel); }
  ~LargeExchange() { large_exchange_done(); }
  LargeExchange(const LargeExchange&) = delete;
  LargeExchange& operator=(const LargeExchange&) = delete;
};

// The answer to a request read whole: 401, a GET's answer or the JSON-RPC answer.
std::string answer_of(const ReceivedRequest& request, const std::optional<std::string>& token,
                      const RpcConnectionContext& context) {
  // A request whose header never ended was read without the token check.
  if (token && !bearer_token_matches(request.authorization, *token))
    return std::string(kUnauthorized);
  // Valid text is used where it lies; only a request with broken sequences is copied.
  std::string repaired;
  std::string_view text = request.bytes;
  if (core::check_utf8(text)) {
    repaired = core::lossy_utf8(text);
    text = repaired;
  }
  if (auto log = rpc_log(); log->should_log(spdlog::level::debug)) {
    log->debug("RPC raw received ({} bytes, chunked={}): {}", request.bytes.size(), request.chunked,
               mask_authorization(text));
  }
  if (text.starts_with("GET ")) {
    return context.handlers.serve_get ? context.handlers.serve_get(text) : std::string(kNotFound);
  }
  if (request.chunked)
    return answer_json_rpc(context.handlers.dispatch, decode_chunked_body(rpc_body_view(text)));
  return answer_json_rpc(context.handlers.dispatch, rpc_body_view(text, request.content_length));
}

}  // namespace

std::optional<std::string> rpc_token_from(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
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

bool answer_rpc_request(RpcStream& stream, const RpcConnectionContext& context,
                        std::string source) {
  RequestIntake intake{context.request_budget.get(), std::move(source),
                       context.settings.auth_token};
  auto request = read_rpc_request(stream, intake);
  if (!request) return false;  // answered 401, 413 or 503
  std::optional<LargeExchange> large;
  if (request->bytes.size() >= kLargeExchangeBytes) large.emplace();
  std::string answer = answer_of(*request, intake.token, context);
  // The request's bytes go back to the budget, and its memory to the allocator, before the
  // client takes its time reading the answer.
  request.reset();
  if (!large && answer.size() >= kLargeExchangeBytes) large.emplace();
  stream.send_all(answer);
  return true;
}

AcceptedSocket::~AcceptedSocket() { close(); }

void AcceptedSocket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void handle_rpc_connection(const AcceptedSocket& socket, const RpcConnectionContext& context) {
  const auto& settings = context.settings;
  detail::SocketStream stream(socket.fd(), settings.request_deadline, settings.request_deadline,
                              settings.upload_stall, context.stall_is_receive_timeout);
  const auto& peer = socket.peer_address();
  // Without a peer address there is nothing to count the connection against.
  if (peer && settings.rate_limiter &&
      !settings.rate_limiter->admit(*peer, settings.rate_clock())) {
    stream.send_all(kTooManyRequests);
    stream.drain_after_refusal(settings.refusal_drain);
    return;
  }
  std::optional<std::string> source_key;
  std::string address_text;
  if (peer) {
    source_key = request_source_key(*peer);
    // The key of an IPv4 client is its address text.
    address_text = peer->is_v4() ? *source_key : peer->to_string();
  }
  const RequestSourceScope source(std::move(source_key));
  if (!answer_rpc_request(stream, context, std::move(address_text))) {
    stream.drain_after_refusal(settings.refusal_drain);
  }
}

}  // namespace orvane::rpc
