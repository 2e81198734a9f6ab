// Readers of positional JSON-RPC parameters and the small texts the methods share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/records/amount.h"
#include "rpc/json_rpc.h"

namespace orvane::rpc {

inline constexpr std::int64_t kMethodSwitchedOffCode = -32015;

// Parameter i when the list has it and it is a JSON string; any other value counts as none.
const std::string* param_text(const std::vector<nlohmann::json>& params, std::size_t i);

// Every leading "0x" pair removed: "0x0xab" reads as "ab".
std::string_view strip_hex_prefixes(std::string_view text);

// A decimal unsigned 128-bit number: one optional leading '+', then digits only.
std::optional<core::u128> parse_u128_plus(std::string_view text);

// The error the decimal reader reports for a text parse_u128_plus refuses.
std::string u128_parse_error(std::string_view text);

// Lower-case hex digits of the bytes, no prefix.
std::string hex_string(core::ByteSpan bytes);

// The entries whose text reads as a 64-bit float above zero, with that number, in map order.
template <class Map>
std::vector<std::pair<std::string, double>> collect_positive_amount_entries(const Map& amounts);
std::optional<double> parse_f64(std::string_view text);

RpcError invalid_params(std::string message);

template <class Map>
std::vector<std::pair<std::string, double>> collect_positive_amount_entries(const Map& amounts) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [address, text] : amounts) {
    const auto value = parse_f64(text);
    if (value && *value > 0.0) out.emplace_back(address, *value);
  }
  return out;
}

}  // namespace orvane::rpc
