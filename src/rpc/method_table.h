// The method set of the JSON-RPC API: 63 names, each with the operation that answers it.
// Method families add their handler to the row of their name in method_table.cpp; a row without
// one answers -32601 "Method not found: {}" like a name that is not served at all.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/json_rpc.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc {

using Params = std::vector<nlohmann::json>;
using MethodResult = std::expected<nlohmann::json, RpcError>;
// A method reads the views it needs from the state; it never writes the response itself.
using MethodFn = MethodResult (*)(const RpcState& state, const Params& params);

struct MethodRow {
  std::string_view name;
  MethodFn handler;  // null until the method's handler exists
};

// Every served name, shortest first.
std::span<const MethodRow> method_table();

// The row of exactly this name (case-sensitive, whole name), or null.
const MethodRow* find_method(std::string_view name);

}  // namespace orvane::rpc
