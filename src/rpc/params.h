// Readers of positional JSON-RPC parameters and the small texts the methods share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/address.h"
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

// The parser's own words for an address text it refuses ("Checksum verification failed"), without
// the "Invalid address: " its display form starts with: every reader below already says that the
// address is what failed, and saying it twice reads as two faults.
std::string address_parse_detail(const core::CoreError& error);
// "Invalid address: {parser's message}".
std::string invalid_address_text(const core::CoreError& error);

// The error builders of the shared codes: -32602 bad params, -32000 the node cannot serve the
// request, -32001 a rule refuses it, -32603 an internal failure.
RpcError invalid_params(std::string message);
RpcError node_refusal(std::string message);
RpcError rule_refusal(std::string message);
RpcError internal_error(std::string message);

template <class T>
using ParamResult = std::expected<T, RpcError>;

// A JSON integer that is not negative and was written without fraction or exponent.
std::optional<std::uint64_t> param_u64(const nlohmann::json& value);

// The shared readers; every failure is -32602 with the text given beside it. A null pointer
// stands for an absent parameter or key.
// "missing or invalid address" (not a text), "invalid address {text}: {address_parse_detail}".
ParamResult<core::Address> parse_address_param(const nlohmann::json* value);
inline constexpr std::string_view kAmountFormHint =
    "amounts are JSON strings of base units in decimal (1 coin = \"1000000000000000000\"), not numbers";
// "missing amount" (absent or null), kAmountFormHint (any other JSON kind than a text),
// "invalid amount: {text}".
ParamResult<core::u128> parse_amount_param(const nlohmann::json* value);
// Absent or null: no bytes. A text loses every leading "0x" and is read as hex: "invalid hex for
// {name}: {decoder's error}"; any other kind: "{name} must be a hex string".
ParamResult<core::Bytes> parse_hex_param(const nlohmann::json* value, std::string_view name);

inline constexpr std::uint64_t kDefaultGasLimit = 1'000'000;
inline constexpr std::uint64_t kMaxGasLimit = 20'000'000;
inline constexpr core::u128 kDefaultGasPrice = 1'000'000'000;

struct GasParams {
  std::uint64_t gas_limit = kDefaultGasLimit;
  core::u128 gas_price = kDefaultGasPrice;
};
// "gasLimit": a JSON integer in (0, 20000000], anything that is not a non-negative integer
// meaning the default; 0 or more than the cap fails with "gasLimit must be in (0, 20000000]".
// "gasPrice": absent means the default, anything present goes through parse_amount_param.
ParamResult<GasParams> parse_gas_params(const nlohmann::json& object);

// Parameter 0 as a 32-byte hash: a text, every leading "0x" removed, 64 hex digits of either
// case. -32602 "Invalid params: expected {what}", "Invalid {what} hex", "Invalid {what}: expected
// 32 bytes".
ParamResult<core::Hash> parse_hash_param(const std::vector<nlohmann::json>& params,
                                         std::string_view what);

// The member `key` of a JSON object, or null when the value is no object or lacks the key.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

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
