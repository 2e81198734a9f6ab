/*
 * Looks a JSON-RPC method up in the method table, runs its handler and returns the outcome under
 * the request's id. The server reaches this through the handlers built here, which also route
 * snapshot GET requests. Its settings take the rate limiter and the token from the same state.
 */
#include "rpc/dispatch.h"

#include "rpc/method_table.h"
#include "rpc/params.h"
#include "rpc/snapshot_endpoint.h"

namespace orvane::rpc {

RpcResponse dispatch_rpc_method(const RpcState& state, const RpcRequest& request) {
  const MethodRow* row = find_method(request.method);
  // The address check comes first so that it answers the same before and after the handler.
  if (row && row->name == "orv_getTransactions" && !param_text(request.params, 0)) {
    return RpcResponse::failure(request.id, invalid_params("Invalid params: expected address"));
  }
  // A listed method without a handler gets the same answer as an unknown name.
  if (!row || !row->handler) {
    return RpcResponse::failure(
        request.id, RpcError{kMethodNotFoundCode, "Method not found: " + request.method});
  }
  auto outcome = row->handler(state, request.params);
  if (!outcome) return RpcResponse::failure(request.id, std::move(outcome.error()));
  return RpcResponse::success(request.id, std::move(*outcome));
}

RpcHandlers rpc_handlers(const RpcState& state) {
  // Each lambda holds its own copy, so the handlers may outlive the `state` reference.
  return RpcHandlers{
      [state](const RpcRequest& request) { return dispatch_rpc_method(state, request); },
      [state](std::string_view request_text) { return serve_snapshot_get(request_text, state); },
  };
}

RpcServerSettings rpc_server_settings(const RpcState& state) {
  RpcServerSettings settings;
  settings.rate_limiter = state.rate_limiter;
  settings.auth_token = state.auth_token;
  return settings;
}

}  // namespace orvane::rpc
