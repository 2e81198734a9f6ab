// Calls through the dispatcher for the method tests that look into an answer's values rather
// than its whole text: the result (failing the test on an error) or the error (failing on a result).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rpc/dispatch.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc::testing {

inline RpcResponse respond(const RpcState& state, std::string_view method,
                           const nlohmann::json& params) {
  RpcRequest request;
  request.method = std::string(method);
  request.params = params.get<std::vector<nlohmann::json>>();
  request.id = 1;
  return dispatch_rpc_method(state, request);
}

inline nlohmann::json result_of(const RpcState& state, std::string_view method,
                                const nlohmann::json& params) {
  const auto response = respond(state, method, params);
  EXPECT_FALSE(response.error) << method << ": " << response.error->message;
  return response.result.value_or(nullptr);
}

inline RpcError error_of(const RpcState& state, std::string_view method,
                         const nlohmann::json& params) {
  const auto response = respond(state, method, params);
  EXPECT_TRUE(response.error) << method << ": " << response.result.value_or(nullptr).dump();
  return response.error.value_or(RpcError{});
}

}  // namespace orvane::rpc::testing
