// The JSON-RPC call carried by one HTTP request, and the answer written back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/bytes.h"

namespace orvane::rpc {

inline constexpr std::int64_t kParseErrorCode = -32700;
inline constexpr std::int64_t kInvalidRequestCode = -32600;
inline constexpr std::int64_t kMethodNotFoundCode = -32601;
inline constexpr std::int64_t kInvalidParamsCode = -32602;
inline constexpr std::int64_t kInternalErrorCode = -32603;

// A JSON number of up to 128 bits, written with all its digits. The tree's own numbers stop at
// 64 bits, so a larger value is carried as a binary value of a private subtype holding its decimal
// digits, which the response writer below turns into a bare number token. Smaller values are
// ordinary unsigned numbers.
nlohmann::json exact_json_number(core::u128 value);

// The compact JSON text of a value, with the numbers of exact_json_number written as numbers.
std::string write_json(const nlohmann::json& value);

// The error a method answers instead of a result, and the one error type of this module.
struct RpcError {
  std::int64_t code = 0;
  std::string message;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// The JSON values (objects, arrays and scalars alike) one request may hold. A parsed value costs
// tens of bytes however short its text, so a body of 16 MiB of "{}," would become half a gigabyte
// of tree; the request is refused while it is parsed instead, once it passes this count. The
// largest legitimate calls carry records as hex text; the richest, a transaction built from its
// inputs and outputs, takes three values for each of them.
inline constexpr std::size_t kMaxRequestJsonValues = 16'384;
// The answer's message to such a request, with the parse-error code.
inline constexpr std::string_view kTooManyJsonValues =
    "Parse error: the request holds more than 16384 JSON values";

// Why a body is not a call, and the id its answer carries.
struct RequestRefusal {
  // kParseErrorCode with the decoder's own text (never shown to the client) or
  // kTooManyJsonValues when the body is not JSON the node reads; kInvalidRequestCode or
  // kInvalidParamsCode with the text the client is answered when it is JSON but not a call.
  std::int64_t code = kParseErrorCode;
  std::string message;
  std::uint64_t id = 0;
  std::string id_json;  // as RpcRequest::id_json
};

struct RpcRequest {
  std::string jsonrpc;  // never examined
  std::string method;
  std::vector<nlohmann::json> params;
  std::uint64_t id = 0;
  // The id as the caller wrote it when it is a string or null (compact JSON text), echoed in the
  // answer in place of `id`; empty for a numeric id.
  std::string id_json;

  // One JSON value, an object with any of the four keys or an array of at most four elements
  // in field order, of at most kMaxRequestJsonValues values. `id` is a non-negative integer of
  // at most 64 bits, a string or null; `params` an array. A batch (an array of call objects) is
  // refused: one request is one call, so that the per-request limits bound the work.
  static std::expected<RpcRequest, RequestRefusal> from_json(std::string_view body);
};

// Exactly one of `result` and `error` is set by the constructors below.
struct RpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;
  std::uint64_t id = 0;
  std::string id_json;  // written in place of `id` when not empty (RpcRequest::id_json)

  static RpcResponse success(std::uint64_t id, nlohmann::json result);
  static RpcResponse failure(std::uint64_t id, RpcError error);

  // Compact JSON with the keys "jsonrpc", "result", "error", "id" in this order, both of the
  // middle two always present; empty text when the result cannot be written (invalid UTF-8).
  std::string to_json_text() const;
};

// What the server hands each decoded call to. It may throw; the caller turns that into the
// internal-error answer.
using RpcDispatch = std::function<RpcResponse(const RpcRequest&)>;

// The complete HTTP answer to one JSON-RPC body: always status 200, the error cases included.
// A body that is not JSON is answered -32700 "Parse error", an over-long request with
// kTooManyJsonValues; JSON that is not a call gets -32600 or -32602 with the refusal's text and
// the id the body carried. The answer echoes the request's id as the caller wrote it.
std::string answer_json_rpc(const RpcDispatch& dispatch, std::string_view body);

// The 200 answer carrying `json_text`.
std::string json_rpc_http_answer(std::string_view json_text);

}  // namespace orvane::rpc
