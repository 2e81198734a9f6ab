// A state filled from the shared fixtures for the tests of the dispatcher's own methods, and
// calls that go through dispatch and the response writer, so expectations are whole responses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/keys.h"
#include "fixtures/values.h"
#include "rpc/dispatch.h"
#include "rpc_error_print.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc::testing {

// {A1}, {A2}, {A3} become the texts of fixtures::account(1..3), {C4} that of contract_at(4) and
// {K1} that of the account of fixtures::test_key(1).
inline std::string sub(std::string text) {
  const std::pair<std::string_view, std::string> names[] = {
      {"{A1}", fixtures::account(1).to_string()},
      {"{A2}", fixtures::account(2).to_string()},
      {"{A3}", fixtures::account(3).to_string()},
      {"{C4}", fixtures::contract_at(4).to_string()},
      {"{K1}", fixtures::test_key(1).address.to_string()}};
  for (const auto& [name, value] : names) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
      text.replace(at, name.size(), value);
  }
  return text;
}

// The whole response text of `method` with the params array written as JSON text.
inline std::string call(const RpcState& state, std::string_view method,
                        std::string_view params_json) {
  RpcRequest request;
  request.method = std::string(method);
  request.params =
      nlohmann::json::parse(sub(std::string(params_json))).get<std::vector<nlohmann::json>>();
  request.id = 1;
  return dispatch_rpc_method(state, request).to_json_text();
}

inline std::string ok(std::string_view result) {
  return sub(R"({"jsonrpc":"2.0","result":)" + std::string(result) + R"(,"error":null,"id":1})");
}

inline std::string err(std::int64_t code, std::string_view message) {
  return R"({"jsonrpc":"2.0","result":null,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + nlohmann::json(sub(std::string(message))).dump() + R"(},"id":1})";
}

struct Case {
  std::string method;
  std::string params;    // JSON array text, with the {..} names above
  std::string expected;  // the whole response
};

}  // namespace orvane::rpc::testing
