// What a command asks of a running node: one JSON-RPC call to the address the node serves RPC
// on (--rpc-listen), answered by the node's whole reply or by why no reply came.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::node {

// Long enough for a node busy with a sync batch; a command does not hang on a silent port.
inline constexpr std::chrono::seconds kNodeQueryBound{10};

// The reply object ({"result": …} or {"error": {"code", "message"}}) of one call, or the reason
// no node answered it. An HTTP refusal (401 without the token, 429 over the rate) is an error
// reply whose code is the HTTP status.
using NodeQuery = std::function<std::expected<nlohmann::json, std::string>(
    std::string_view method, const nlohmann::json& params)>;

// Asks the node listening on `rpc_listen` ("host:port"), presenting `token` (ORVANE_SYNC_AUTH, as
// the command read it; empty: none); a node listening on every address ("0.0.0.0", "[::]") is
// asked on loopback.
NodeQuery node_query(std::string_view rpc_listen, std::string token);

// The address node_query asks for `rpc_listen`.
std::string node_query_address(std::string_view rpc_listen);

}  // namespace orvane::node
