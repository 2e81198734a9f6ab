// The two ways a JSON-RPC body becomes a call. Nearly every client sends the same small shape, an
// object of the four fields with plain text, whole numbers and flags for parameters; that shape
// is read straight from the text. Everything else goes through the tree the JSON parser builds,
// which alone decides what is refused and why.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "rpc/json_rpc.h"

namespace orvane::rpc::detail {

// The call of a body in the small shape: an object whose keys are among "jsonrpc", "method",
// "params" and "id", each at most once, written without escapes; "jsonrpc" and "method" plain
// strings (printable ASCII, no escape), "params" an array of plain strings, unsigned whole
// numbers of at most 19 digits, true, false and null; "id" such a number, a plain string or null.
// nullopt means only that the body is not in this shape, never that it is refused: the tree
// decoder then reads it, and reads any body this one reads into the same call.
std::optional<RpcRequest> decode_small_request(std::string_view body);

// The decoder of every body, through the parser's tree with its bounds on depth and values.
std::expected<RpcRequest, RequestRefusal> decode_request_tree(std::string_view body);

}  // namespace orvane::rpc::detail
