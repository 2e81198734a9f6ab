/*
 * Turns JSON-RPC parameters into typed values, or into an RpcError that says why they cannot be
 * used. List entries are reached through param_text and object keys through member; both answer
 * with a null pointer when they have nothing to offer, and the reader that gets it chooses between
 * an error, an empty result and a default. Texts then pass through the number readers or the hex
 * decoder. The pointers and views handed out lead into the caller's data, so they last only as
 * long as it does.
 */
#include "rpc/params.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "rpc/rpc_queues.h"

namespace orvane::rpc {

const std::string* param_text(const std::vector<nlohmann::json>& params, std::size_t i) {
  if (i >= params.size() || !params[i].is_string()) return nullptr;
  return &params[i].get_ref<const std::string&>();
}

// Only the lower-case form is matched, so "0Xab" comes back unchanged. A lone "0x" leaves an empty
// view.
std::string_view strip_hex_prefixes(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

std::optional<core::u128> parse_u128_plus(std::string_view text) {
  // At most one sign is dropped: "+5" becomes "5", while "++5" still hands "+5" to the decimal
  // reader.
  if (text.starts_with('+')) text.remove_prefix(1);
  return core::u128_from_decimal(text);
}

// Finds the reason by elimination, without parsing again, so the answer only means something for a
// text that was really refused: an acceptable "12" would be reported as too large.
std::string u128_parse_error(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return "invalid digit found in string";
  for (const char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // Only digits are left at this point, so the size must be the reason, as for
  // 340282366920938463463374607431768211456, which is 2^128.
  return "number too large to fit in target type";
}

std::string hex_string(core::ByteSpan bytes) { return core::to_hex(bytes); }

std::optional<double> parse_f64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // std::from_chars also reads the form "nan(...)", which the test for '(' keeps out. A plain
  // "nan" still yields a value, so callers must compare in a way that NaN fails, as "above zero"
  // does.
  if (text.empty() || text.starts_with('+') || text.find('(') != std::string_view::npos)
    return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use: "1.5x" gives 1.5 with end on the x, and
  // only the comparison of end refuses it. A number outside the range of double, such as "1e400",
  // fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RpcError invalid_params(std::string message) {
  return RpcError{kInvalidParamsCode, std::move(message)};
}
RpcError node_refusal(std::string message) {
  return RpcError{kNodeRefusalCode, std::move(message)};
}
RpcError rule_refusal(std::string message) {
  return RpcError{kRuleRefusalCode, std::move(message)};
}
RpcError internal_error(std::string message) {
  return RpcError{kInternalErrorCode, std::move(message)};
}

std::optional<std::uint64_t> param_u64(const nlohmann::json& value) {
  // The JSON parser stores a non-negative integer as unsigned, so a parsed 5 leaves here. A parsed
  // -5 is signed and 5.0 is a float; both end in no value.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built in code from a signed integer counts when it is not negative.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return value.get<std::uint64_t>();
  return std::nullopt;
}

// A key that is present with the value null gives a pointer to that JSON null, not a null pointer,
// so callers can tell it from a missing key.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string address_parse_detail(const core::CoreError& error) {
  return error.kind() == core::ErrorKind::InvalidAddress ? error.message() : error.to_string();
}

std::string invalid_address_text(const core::CoreError& error) {
  return "Invalid address: " + address_parse_detail(error);
}

ParamResult<core::Address> parse_address_param(const nlohmann::json* value) {
  if (!value || !value->is_string())
    return std::unexpected(invalid_params("missing or invalid address"));
  const std::string& text = value->get_ref<const std::string&>();
  auto address = core::Address::from_str(text);
  if (!address)
    return std::unexpected(invalid_params(
        fmt::format("invalid address {}: {}", text, address_parse_detail(address.error()))));
  return *address;
}

ParamResult<core::u128> parse_amount_param(const nlohmann::json* value) {
  if (!value || value->is_null()) return std::unexpected(invalid_params("missing amount"));
  // A JSON number cannot carry every amount exactly (base units pass 2^53 at 0.009 coin), so
  // none is read: the message names the form that is.
  if (!value->is_string()) return std::unexpected(invalid_params(std::string(kAmountFormHint)));
  const std::string& text = value->get_ref<const std::string&>();
  const auto amount = parse_u128_plus(text);
  if (!amount) return std::unexpected(invalid_params("invalid amount: " + text));
  return *amount;
}

ParamResult<core::Bytes> parse_hex_param(const nlohmann::json* value, std::string_view name) {
  if (!value || value->is_null()) return core::Bytes{};
  if (!value->is_string())
    return std::unexpected(invalid_params(fmt::format("{} must be a hex string", name)));
  auto bytes = core::decode_hex(strip_hex_prefixes(value->get_ref<const std::string&>()));
  if (!bytes)
    return std::unexpected(
        invalid_params(fmt::format("invalid hex for {}: {}", name, bytes.error().message())));
  // The bytes sit inside a different expected type, so without the move the whole buffer would be
  // copied into the result.
  return std::move(*bytes);
}

ParamResult<core::Hash> parse_hash_param(const std::vector<nlohmann::json>& params,
                                         std::string_view what) {
  const std::string* text = param_text(params, 0);
  if (!text)
    return std::unexpected(invalid_params(fmt::format("Invalid params: expected {}", what)));
  const auto bytes = core::decode_hex(strip_hex_prefixes(*text));
  if (!bytes) return std::unexpected(invalid_params(fmt::format("Invalid {} hex", what)));
  core::Hash hash;
  // This must come before the copy: hash.bytes has a fixed size, and a longer input would be
  // written past its end. 62 digits, for example, decode to 31 bytes and are refused.
  if (bytes->size() != hash.bytes.size()) {
    return std::unexpected(invalid_params(fmt::format("Invalid {}: expected 32 bytes", what)));
  }
  std::copy(bytes->begin(), bytes->end(), hash.bytes.begin());
  return hash;
}

// A value that is no object has neither key, so it yields both defaults and no error.
ParamResult<GasParams> parse_gas_params(const nlohmann::json& object) {
  GasParams gas;
  if (const nlohmann::json* limit = member(object, "gasLimit")) {
    // Only a value param_u64 can read is held to the range: "500" as a text or -5 keeps the
    // default, 20000000 is accepted, and 0 or 20000001 fails.
    if (const auto value = param_u64(*limit)) {
      if (*value == 0 || *value > kMaxGasLimit) {
        return std::unexpected(
            invalid_params(fmt::format("gasLimit must be in (0, {}]", kMaxGasLimit)));
      }
      gas.gas_limit = *value;
    }
  }
  if (const nlohmann::json* price = member(object, "gasPrice")) {
    // Stricter than gasLimit: a JSON null fails with "missing amount" and the number 5 with
    // kAmountFormHint; only a text such as "5" replaces the default.
    auto value = parse_amount_param(price);
    if (!value) return std::unexpected(std::move(value.error()));
    gas.gas_price = *value;
  }
  return gas;
}

}  // namespace orvane::rpc
