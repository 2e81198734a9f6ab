/*
 * Sends one JSON-RPC call to a node and blocks until it has ended. node_query fixes the address
 * and token in a callable, and each call runs on an event loop of its own, so calls share no
 * connection state. A refusal by the node comes back as an error reply, while a missing or
 * unreadable answer becomes the unexpected text.
 */
#include "node/daemon/node_query.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/codec/json_text.h"
#include "network/http_client.h"
#include "network/rpc_call.h"

namespace orvane::node {

namespace {

std::expected<nlohmann::json, std::string> ask(const std::string& address, const std::string& token,
                                               std::string_view method,
                                               const nlohmann::json& params) {
  boost::asio::io_context io;
  std::optional<network::NetResult<core::Bytes>> answer;
  boost::asio::co_spawn(
      io, network::rpc_call_raw(address, std::string(method), params, token, kNodeQueryBound),
      [&](const std::exception_ptr& failure, network::NetResult<core::Bytes> result) {
        // An exception from the call is turned into a failed result here instead of leaving
        // io.run().
        if (failure) {
          answer = network::net_fail("the call failed");
        } else {
          answer = std::move(result);
        }
      });
  // Returns once the call has finished and no work is left, so the handler's references to locals
  // hold.
  io.run();
  if (!answer) return std::unexpected("no answer");
  // The optional was checked above; this tests the network result inside it.
  if (!*answer) {
    // Over the node's request rate: the node answered, asking to be left alone a while.
    if (const auto wait = answer->error().retry_after) {
      return nlohmann::json{
          {"error",
           {{"code", 429},
            {"message", fmt::format("HTTP 429: over the node's request rate; try again in {} s",
                                    wait->count())}}}};
    }
    return std::unexpected(answer->error().text);
  }
  const auto response = network::split_http_response(**answer);
  if (!response) return std::unexpected("the answer is no HTTP response: " + response.error().text);
  // A node that answered with a refusal did answer: its status stands as the reply's error.
  if (response->status != 200) {
    const std::string message =
        response->status == 401
            ? "HTTP 401: the node asks for its RPC token; set ORVANE_SYNC_AUTH to it"
            : fmt::format("HTTP {}", response->status);
    return nlohmann::json{{"error", {{"code", response->status}, {"message", message}}}};
  }
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                              response->body.size());
  auto reply = core::parse_json_text(body);
  // Callers can look up keys in the reply because arrays and bare values are turned away; which
  // keys it holds is not checked.
  if (!reply || !reply->is_object()) return std::unexpected("the answer is no JSON-RPC reply");
  return std::move(*reply);
}

}  // namespace

std::string node_query_address(std::string_view rpc_listen) {
  for (const std::string_view wildcard : {"0.0.0.0:", "[::]:"}) {
    if (rpc_listen.starts_with(wildcard)) {
      return fmt::format("127.0.0.1:{}", rpc_listen.substr(wildcard.size()));
    }
  }
  return std::string(rpc_listen);
}

NodeQuery node_query(std::string_view rpc_listen, std::string token) {
  // The callable owns both strings, so it may outlive the view passed as `rpc_listen`.
  return [address = node_query_address(rpc_listen), token = std::move(token)](
             std::string_view method, const nlohmann::json& params) {
    return ask(address, token, method, params);
  };
}

}  // namespace orvane::node
