// The JSON-RPC call of the HTTP sync client: one request to one sync peer within 30 seconds,
// answered by the `result` member of the reply.
#pragma once

#include <chrono>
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

// Fails with the peer URL's error before connecting, with the client's error unchanged, or with
// "http-sync rpc_call timed out (30s)" when `bound` passes first. The HTTP status is not read.
boost::asio::awaitable<NetResult<nlohmann::json>> rpc_call(
    std::string peer_url, std::string method, nlohmann::json params,
    std::chrono::steady_clock::duration bound = kRpcCallBound);

}  // namespace orvane::network
