// The one entry from the JSON-RPC transport to the methods, and the handlers the server runs
// for a node's RPC state.
#pragma once

#include "rpc/connection.h"
#include "rpc/json_rpc.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc {

// The complete response to one request: the method's result or its error, with the request's
// id. Faults inside a method (a poisoned lock) pass through to the transport's guard.
RpcResponse dispatch_rpc_method(const RpcState& state, const RpcRequest& request);

// Dispatch and the snapshot GET endpoints over copies of the state's handles.
RpcHandlers rpc_handlers(const RpcState& state);
// Default settings sharing the state's rate-limit table.
RpcServerSettings rpc_server_settings(const RpcState& state);

}  // namespace orvane::rpc
