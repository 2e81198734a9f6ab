#include "network/rpc_call.h"

#include <algorithm>
#include <charconv>

#include "core/codec/json_text.h"
#include "core/codec/utf8.h"
#include "network/detail/http_exchange.h"
#include "network/http_client.h"

namespace orvane::network {

std::string rpc_request_body(std::string_view method, const nlohmann::json& params) {
  // nlohmann's objects keep their members sorted by name, which gives the required order.
  nlohmann::json request = nlohmann::json::object();
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = params.is_array() ? params : nlohmann::json::array();
  return request.dump();
}

NetResult<nlohmann::json> rpc_result_of(core::ByteSpan answer) {
  // The answer may be large: valid text is read where it lies, and only an answer with broken
  // sequences is copied.
  std::string repaired;
  std::string_view text(reinterpret_cast<const char*>(answer.data()), answer.size());
  if (core::check_utf8(text)) {
    repaired = utf8_lossy(answer);
    text = repaired;
  }
  const std::size_t blank = text.find("\r\n\r\n");
  const std::string_view body = blank == std::string_view::npos ? text : text.substr(blank + 4);
  // The answer comes from a peer: a deeply nested body would exhaust the stack of whatever copies
  // or walks the tree later, so the nesting is bounded before any tree is built.
  auto parsed = core::parse_json_text(body);
  if (!parsed) return net_fail(parsed.error().message());
  if (parsed->is_object()) {
    if (auto it = parsed->find("result"); it != parsed->end()) return std::move(*it);
  }
  return nlohmann::json(nullptr);
}

std::optional<std::chrono::seconds> rate_limit_refusal(core::ByteSpan answer) {
  // Only the head is split: the body of a large answer is not copied for this.
  const auto head = detail::response_head_length(answer, 0);
  if (!head) return std::nullopt;
  const auto response = split_http_response(answer.first(*head));
  if (!response || response->status != 429) return std::nullopt;
  std::chrono::seconds wait = kDefaultRetryAfter;
  for (const auto& [name, value] : response->headers) {
    if (name != "retry-after") continue;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size()) {
      wait = std::chrono::seconds(std::min<std::uint64_t>(seconds, kMaxRetryAfter.count()));
    }
  }
  return wait;
}

boost::asio::awaitable<NetResult<core::Bytes>> rpc_call_raw(
    std::string peer_url, std::string method, nlohmann::json params, std::string token,
    std::chrono::steady_clock::duration bound) {
  std::string body = rpc_request_body(method, params);
  auto target = parse_sync_peer_url(peer_url);
  if (!target) co_return std::unexpected(target.error());
  std::string request = detail::post_json_request(target->first, body, token);
  NetResult<core::Bytes> answer = co_await detail::http_exchange(
      target->first, target->second, std::move(request), kMaxHttpPostResponse,
      "http-sync response too large", 8192, std::chrono::steady_clock::now() + bound,
      "http-sync rpc_call timed out (30s)");
  if (!answer) co_return std::unexpected(answer.error());
  if (const auto wait = rate_limit_refusal(*answer)) {
    co_return std::unexpected(NetError{"peer refused: 429 Too Many Requests", *wait});
  }
  co_return answer;
}

boost::asio::awaitable<NetResult<nlohmann::json>> rpc_call(
    std::string peer_url, std::string method, nlohmann::json params, std::string token,
    std::chrono::steady_clock::duration bound) {
  NetResult<core::Bytes> answer = co_await rpc_call_raw(std::move(peer_url), std::move(method),
                                                        std::move(params), std::move(token), bound);
  if (!answer) co_return std::unexpected(answer.error());
  co_return rpc_result_of(*answer);
}

}  // namespace orvane::network
