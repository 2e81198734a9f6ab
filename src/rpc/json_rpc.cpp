#include "rpc/json_rpc.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <exception>

#include <fmt/format.h>

#include "core/codec/json_text.h"
#include "core/records/amount.h"
#include "rpc/detail/request_decode.h"

namespace orvane::rpc {
namespace {

constexpr std::array<std::string_view, 4> kFieldNames = {"jsonrpc", "method", "params", "id"};

RequestRefusal decode_error(std::string message) {
  return RequestRefusal{kParseErrorCode, std::move(message), 0, {}};
}

RequestRefusal invalid_request(std::string message) {
  return RequestRefusal{kInvalidRequestCode, "Invalid Request: " + std::move(message), 0, {}};
}

constexpr std::string_view kDuplicateField = "duplicate field ";

// Builds the request's tree in one pass over the body, refusing on the way what the request
// form refuses: nesting deeper than the JSON limit (before any deep tree exists), more values
// than kMaxRequestJsonValues (before their tree exists) and a field of the request named twice
// at the top level, which a plain parse would keep silently.
class RequestTreeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit RequestTreeBuilder(json& root) : dom_(root, false) {}

  bool null() { return count_value() && dom_.null(); }
  bool boolean(bool value) { return count_value() && dom_.boolean(value); }
  bool number_integer(number_integer_t value) {
    return count_value() && dom_.number_integer(value);
  }
  bool number_unsigned(number_unsigned_t value) {
    return count_value() && dom_.number_unsigned(value);
  }
  bool number_float(number_float_t value, const string_t& text) {
    return count_value() && dom_.number_float(value, text);
  }
  bool string(string_t& value) { return count_value() && dom_.string(value); }
  bool binary(binary_t& value) { return count_value() && dom_.binary(value); }
  bool start_object(std::size_t size) {
    if (!count_value() || !enter()) return false;
    top_is_object_ = top_is_object_ || depth_ == 1;
    return dom_.start_object(size);
  }
  bool key(string_t& key) {
    if (depth_ == 1 && top_is_object_) {
      for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (key != kFieldNames[i]) continue;
        if (seen_[i]) {
          error_ = fmt::format("{}`{}`", kDuplicateField, kFieldNames[i]);
          return false;
        }
        seen_[i] = true;
      }
    }
    return dom_.key(key);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return count_value() && enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    if (error_.empty()) error_ = error.what();
    return dom_.parse_error(position, token, error);
  }

  const std::string& error() const { return error_; }

 private:
  bool count_value() {
    if (++values_ > kMaxRequestJsonValues) {
      error_ = std::string(kTooManyJsonValues);
      return false;
    }
    return true;
  }
  bool enter() {
    if (++depth_ > core::kMaxJsonDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  bool top_is_object_ = false;
  std::array<bool, 4> seen_{};
  std::string error_;
};

// Reads the id first, so that every later refusal of the call can carry it.
std::expected<void, RequestRefusal> fill_id(RpcRequest& request, const nlohmann::json& value) {
  // Unsigned means written without a minus sign, fraction or exponent and within 64 bits.
  if (value.is_number_unsigned()) {
    request.id = value.get<std::uint64_t>();
  } else if (value.is_string() || value.is_null()) {
    request.id_json = value.dump();
  } else {
    return std::unexpected(invalid_request(
        "`id` must be a non-negative integer of at most 64 bits, a string or null"));
  }
  return {};
}

// Fills field `index` (in declaration order, the id excepted) from `value`.
// The value is moved out: the parameters of a large request are never copied.
std::expected<void, RequestRefusal> fill_field(RpcRequest& request, std::size_t index,
                                               nlohmann::json& value) {
  const std::string_view name = kFieldNames[index];
  auto refused = [&](RequestRefusal refusal) {
    refusal.id = request.id;
    refusal.id_json = request.id_json;
    return std::unexpected(std::move(refusal));
  };
  switch (index) {
    case 0:
    case 1:
      if (!value.is_string())
        return refused(invalid_request(fmt::format("`{}` must be a string", name)));
      (index == 0 ? request.jsonrpc : request.method) = value.get<std::string>();
      return {};
    case 2:
      if (!value.is_array()) {
        return refused(
            RequestRefusal{kInvalidParamsCode, "Invalid params: `params` must be an array", 0, {}});
      }
      request.params = std::move(value.get_ref<nlohmann::json::array_t&>());
      return {};
    default: return {};
  }
}

// "N" for number: the subtype of the binary values that stand for exact numbers. Only
// exact_json_number makes binary values; a JSON text never reads as one.
constexpr std::uint64_t kExactNumberSubtype = 0x4E;

bool is_exact_number(const nlohmann::json& value) {
  if (!value.is_binary()) return false;
  const auto& binary = value.get_binary();
  return binary.has_subtype() && binary.subtype() == kExactNumberSubtype && !binary.empty() &&
         std::all_of(binary.begin(), binary.end(),
                     [](std::uint8_t c) { return c >= '0' && c <= '9'; });
}

// Printable ASCII without a quote or a backslash: the library's writer would write these bytes
// unchanged between quotes, so they are copied as they are.
bool is_plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
}

// Throws, as the library's writer does, for text that is not valid UTF-8.
void write_string_to(std::string_view text, std::string& out) {
  if (is_plain_text(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += nlohmann::json(text).dump();
}

template <class Integer>
void write_integer_to(Integer value, std::string& out) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The compact text the library's writer gives, written into `out` as the tree is walked, with
// the exact numbers as bare numbers. The scalars the answers are made of are written here; the
// rare rest (fractions, other binary values) by the library.
void write_json_to(const nlohmann::json& value, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::number_unsigned: write_integer_to(value.get<std::uint64_t>(), out); return;
    case Type::number_integer: write_integer_to(value.get<std::int64_t>(), out); return;
    case Type::string: write_string_to(value.get_ref<const std::string&>(), out); return;
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string_to(key, out);
        out += ':';
        write_json_to(item, out);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_json_to(item, out);
      }
      out += ']';
      return;
    }
    case Type::binary:
      if (is_exact_number(value)) {
        const auto& digits = value.get_binary();
        out.append(digits.begin(), digits.end());
        return;
      }
      break;
    default: break;
  }
  out += value.dump();
}

}  // namespace

nlohmann::json exact_json_number(core::u128 value) {
  if (value <= std::numeric_limits<std::uint64_t>::max()) return static_cast<std::uint64_t>(value);
  const std::string digits = core::u128_to_decimal(value);
  return nlohmann::json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()),
                                kExactNumberSubtype);
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  write_json_to(value, out);
  return out;
}

std::expected<RpcRequest, RequestRefusal> RpcRequest::from_json(std::string_view body) {
  if (auto small = detail::decode_small_request(body)) return std::move(*small);
  return detail::decode_request_tree(body);
}

std::expected<RpcRequest, RequestRefusal> detail::decode_request_tree(std::string_view body) {
  // The JSON parser would skip a byte-order mark; a request body may hold nothing but the value
  // and white space.
  if (body.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(decode_error("byte-order mark before the value"));
  nlohmann::json root;
  RequestTreeBuilder builder(root);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body, &builder);
  } catch (const std::bad_alloc&) {
    return std::unexpected(decode_error("out of memory"));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(decode_error(error.what()));
  }
  if (!parsed) {
    if (builder.error().starts_with(kDuplicateField))
      return std::unexpected(invalid_request(builder.error()));
    return std::unexpected(
        decode_error(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  nlohmann::json* tree = &root;

  RpcRequest request;
  if (tree->is_object()) {
    if (const auto id = tree->find("id"); id != tree->end()) {
      if (auto filled = fill_id(request, *id); !filled) return std::unexpected(filled.error());
    }
    for (std::size_t i = 0; i + 1 < kFieldNames.size(); ++i) {
      const auto found = tree->find(kFieldNames[i]);
      if (found == tree->end()) continue;
      if (auto filled = fill_field(request, i, *found); !filled)
        return std::unexpected(filled.error());
    }
    return request;
  }
  if (tree->is_array()) {
    if (!tree->empty() && (*tree)[0].is_object()) {
      RequestRefusal batch =
          invalid_request("a batch of calls is not served; send each call in its own request");
      batch.id_json = "null";
      return std::unexpected(std::move(batch));
    }
    if (tree->size() > kFieldNames.size()) {
      return std::unexpected(invalid_request("the array form holds more than four elements"));
    }
    if (tree->size() == kFieldNames.size()) {
      if (auto filled = fill_id(request, (*tree)[3]); !filled)
        return std::unexpected(filled.error());
    }
    for (std::size_t i = 0; i < tree->size() && i + 1 < kFieldNames.size(); ++i) {
      if (auto filled = fill_field(request, i, (*tree)[i]); !filled)
        return std::unexpected(filled.error());
    }
    return request;
  }
  return std::unexpected(invalid_request("a call is an object or an array"));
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
    std::string out;
    out.reserve(64);
    out += "{\"jsonrpc\":";
    write_string_to(jsonrpc, out);
    out += ",\"result\":";
    if (result && !error) {
      write_json_to(*result, out);
    } else {
      out += "null";
    }
    out += ",\"error\":";
    if (error) {
      out += "{\"code\":";
      write_integer_to(error->code, out);
      out += ",\"message\":";
      write_string_to(error->message, out);
      out += '}';
    } else {
      out += "null";
    }
    out += ",\"id\":";
    if (id_json.empty()) {
      write_integer_to(id, out);
    } else {
      out += id_json;
    }
    out += '}';
    return out;
  } catch (const std::exception&) {
    // nlohmann refuses to write a string that is not valid UTF-8.
    return {};
  }
}

std::string json_rpc_http_answer(std::string_view json_text) {
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  constexpr std::string_view kRestOfHead = "\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  std::string answer;
  answer.reserve(kHead.size() + 20 + kRestOfHead.size() + json_text.size());
  answer += kHead;
  write_integer_to(json_text.size(), answer);
  answer += kRestOfHead;
  answer += json_text;
  return answer;
}

std::string answer_json_rpc(const RpcDispatch& dispatch, std::string_view body) {
  auto request = RpcRequest::from_json(body);
  RpcResponse response;
  if (!request) {
    RequestRefusal& refusal = request.error();
    std::string message = std::move(refusal.message);
    // The decoder's own words say nothing a client can act on, and may echo the body.
    if (refusal.code == kParseErrorCode && message != kTooManyJsonValues) message = "Parse error";
    response = RpcResponse::failure(refusal.id, RpcError{refusal.code, std::move(message)});
    response.id_json = std::move(refusal.id_json);
  } else {
    const auto internal_error = [&] {
      return RpcResponse::failure(
          request->id,
          RpcError{kInternalErrorCode, "Internal error while handling " + request->method});
    };
    try {
      response = dispatch ? dispatch(*request) : internal_error();
    } catch (...) {
      // A method's fault ends its call, never the connection thread.
      response = internal_error();
    }
    response.id_json = request->id_json;
  }
  return json_rpc_http_answer(response.to_json_text());
}

}  // namespace orvane::rpc
