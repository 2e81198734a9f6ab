#include "rpc/json_rpc.h"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "core/codec/json_text.h"

namespace orvane::rpc {
namespace {

constexpr std::array<std::string_view, 4> kFieldNames = {"jsonrpc", "method", "params", "id"};

RpcError decode_error(std::string message) { return RpcError{kParseErrorCode, std::move(message)}; }

// Finds a field named twice in the top-level object. nlohmann keeps the last value of a
// repeated key without a word, so this is a separate pass over the text.
class RepeatedField : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& key) override {
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (key != kFieldNames[i]) continue;
      if (seen_[i]) {
        repeated_ = kFieldNames[i];
        return false;
      }
      seen_[i] = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::string_view repeated() const { return repeated_; }

 private:
  int depth_ = 0;
  std::array<bool, 4> seen_{};
  std::string_view repeated_;
};

// Fills field `index` (in declaration order) from `value`.
std::expected<void, RpcError> fill_field(RpcRequest& request, std::size_t index,
                                         const nlohmann::json& value) {
  const std::string_view name = kFieldNames[index];
  switch (index) {
    case 0:
    case 1:
      if (!value.is_string()) return std::unexpected(decode_error(fmt::format("`{}` must be a string", name)));
      (index == 0 ? request.jsonrpc : request.method) = value.get<std::string>();
      return {};
    case 2:
      if (!value.is_array()) return std::unexpected(decode_error("`params` must be an array"));
      request.params = value.get<std::vector<nlohmann::json>>();
      return {};
    default:
      // Unsigned means written without a minus sign, fraction or exponent and within 64 bits.
      if (!value.is_number_unsigned()) {
        return std::unexpected(decode_error("`id` must be a non-negative integer of at most 64 bits"));
      }
      request.id = value.get<std::uint64_t>();
      return {};
  }
}

}  // namespace

std::expected<RpcRequest, RpcError> RpcRequest::from_json(std::string_view body) {
  // The JSON parser would skip a byte-order mark; a request body may hold nothing but the value
  // and white space.
  if (body.starts_with("\xEF\xBB\xBF")) return std::unexpected(decode_error("byte-order mark before the value"));
  auto tree = core::parse_json_text(body);
  if (!tree) return std::unexpected(decode_error(tree.error().message()));

  RpcRequest request;
  if (tree->is_object()) {
    RepeatedField repeated;
    nlohmann::json::sax_parse(body, &repeated);
    if (!repeated.repeated().empty()) {
      return std::unexpected(decode_error(fmt::format("duplicate field `{}`", repeated.repeated())));
    }
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      const auto found = tree->find(kFieldNames[i]);
      if (found == tree->end()) continue;
      if (auto filled = fill_field(request, i, *found); !filled) return std::unexpected(filled.error());
    }
    return request;
  }
  if (tree->is_array()) {
    if (tree->size() > kFieldNames.size()) {
      return std::unexpected(decode_error("array form holds more than four elements"));
    }
    for (std::size_t i = 0; i < tree->size(); ++i) {
      if (auto filled = fill_field(request, i, (*tree)[i]); !filled) return std::unexpected(filled.error());
    }
    return request;
  }
  return std::unexpected(decode_error("a request is an object or an array"));
}

RpcResponse RpcResponse::success(std::uint64_t id, nlohmann::json result) {
  RpcResponse response;
  response.result = std::move(result);
  response.id = id;
  return response;
}

RpcResponse RpcResponse::failure(std::uint64_t id, RpcError error) {
  RpcResponse response;
  response.error = std::move(error);
  response.id = id;
  return response;
}

std::string RpcResponse::to_json_text() const {
  try {
    std::string out = "{\"jsonrpc\":";
    out += nlohmann::json(jsonrpc).dump();
    out += ",\"result\":";
    out += result && !error ? result->dump() : "null";
    out += ",\"error\":";
    if (error) {
      out += fmt::format("{{\"code\":{},\"message\":{}}}", error->code, nlohmann::json(error->message).dump());
    } else {
      out += "null";
    }
    out += fmt::format(",\"id\":{}}}", id);
    return out;
  } catch (const std::exception&) {
    // nlohmann refuses to write a string that is not valid UTF-8.
    return {};
  }
}

std::string json_rpc_http_answer(std::string_view json_text) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\n\r\n{}",
      json_text.size(), json_text);
}

std::string answer_json_rpc(const RpcDispatch& dispatch, std::string_view body) {
  auto request = RpcRequest::from_json(body);
  RpcResponse response;
  if (!request) {
    response = RpcResponse::failure(0, RpcError{kParseErrorCode, "Parse error"});
  } else {
    const auto internal_error = [&] {
      return RpcResponse::failure(
          request->id, RpcError{kInternalErrorCode, "Internal error while handling " + request->method});
    };
    try {
      response = dispatch ? dispatch(*request) : internal_error();
    } catch (...) {
      // A method's fault ends its call, never the connection thread.
      response = internal_error();
    }
  }
  return json_rpc_http_answer(response.to_json_text());
}

}  // namespace orvane::rpc
