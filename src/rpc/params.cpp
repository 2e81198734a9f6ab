#include "rpc/params.h"

#include <charconv>

#include "core/codec/hex.h"

namespace orvane::rpc {

const std::string* param_text(const std::vector<nlohmann::json>& params, std::size_t i) {
  if (i >= params.size() || !params[i].is_string()) return nullptr;
  return &params[i].get_ref<const std::string&>();
}

std::string_view strip_hex_prefixes(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

std::optional<core::u128> parse_u128_plus(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return core::u128_from_decimal(text);
}

std::string u128_parse_error(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return "invalid digit found in string";
  for (const char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  return "number too large to fit in target type";
}

std::string hex_string(core::ByteSpan bytes) { return core::to_hex(bytes); }

std::optional<double> parse_f64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RpcError invalid_params(std::string message) { return RpcError{kInvalidParamsCode, std::move(message)}; }

}  // namespace orvane::rpc
