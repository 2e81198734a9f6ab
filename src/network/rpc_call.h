// The JSON-RPC call of the HTTP sync client: one request to one sync peer within 30 seconds,
// answered by the `result` member of the reply.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // before Asio 1.74's awaitable, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/bytes.h"
#include "network/error.h"

namespace orvane::network {

inline constexpr auto kRpcCallBound = std::chrono::seconds(30);

// {"id":1,"jsonrpc":"2.0","method":...,"params":[...]}, compact, members in ascending order.
std::string rpc_request_body(std::string_view method, const nlohmann::json& params);

// The `result` member of a raw HTTP answer's body (the text after the first blank line, or the
// whole text without one); null when the body has none, the parser's message when it is no JSON.
NetResult<nlohmann::json> rpc_result_of(core::ByteSpan answer);

// A peer over its per-address request limit answers 429 with an empty body: that is a refusal to
// back off from (its Retry-After in whole seconds, else 10 s, at most 300 s), not an answer.
inline constexpr std::chrono::seconds kDefaultRetryAfter{10};
inline constexpr std::chrono::seconds kMaxRetryAfter{300};
std::optional<std::chrono::seconds> rate_limit_refusal(core::ByteSpan answer);

// Fails with the peer URL's error before connecting, with the client's error unchanged, with
// "http-sync rpc_call timed out (30s)" when `bound` passes first, or with "peer refused: 429 Too
// Many Requests" and its retry_after for a rate-limit refusal. No other status is read. `token`
// goes as the bearer token unless it is empty.
boost::asio::awaitable<NetResult<nlohmann::json>> rpc_call(
    std::string peer_url, std::string method, nlohmann::json params, std::string token,
    std::chrono::steady_clock::duration bound = kRpcCallBound);
// As rpc_call, with the raw answer (head and body) instead of its result, for answers too large
// to be copied into a tree.
boost::asio::awaitable<NetResult<core::Bytes>> rpc_call_raw(
    std::string peer_url, std::string method, nlohmann::json params, std::string token,
    std::chrono::steady_clock::duration bound = kRpcCallBound);

}  // namespace orvane::network
