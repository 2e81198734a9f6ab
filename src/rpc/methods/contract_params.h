// Readers of the request object the contract methods take. They keep the meanings every method
// of the API shares (a missing key and a null value read alike; every failure is -32602) and
// live in their own namespace so that they never collide with the general readers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/bytes.h"
#include "core/records/address.h"
#include "core/records/amount.h"
#include "rpc/json_rpc.h"

namespace orvane::rpc::contract_params {

template <class T>
using ParamResult = std::expected<T, RpcError>;

// The error answer of `code` with `message`.
std::unexpected<RpcError> refusal(std::int64_t code, std::string message);

// Contract code as hex text: every leading "0x" removed, then "invalid code hex: {decoder's
// error}", or "code too large: {} bytes > MAX_CONTRACT_CODE_SIZE 131072" above the limit.
ParamResult<core::Bytes> parse_contract_code_hex(std::string_view text);

inline constexpr std::uint64_t kDefaultGasLimit = 1'000'000;
inline constexpr std::uint64_t kMaxGasLimit = 20'000'000;
inline constexpr core::u128 kDefaultGasPrice = 1'000'000'000;

struct GasParams {
  std::uint64_t gas_limit = kDefaultGasLimit;
  core::u128 gas_price = kDefaultGasPrice;
};

// The member `key` of a JSON object, or null when the value is no object or lacks the key.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// A JSON integer that is not negative and was written without fraction or exponent.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value);

// "missing or invalid address" (absent or not text), "invalid address {text}: {parser's error}".
ParamResult<core::Address> parse_address_param(const nlohmann::json* value);
// "missing amount" (absent or not text, JSON numbers included), "invalid amount: {text}".
ParamResult<core::u128> parse_amount_param(const nlohmann::json* value);
// Absent or null: no bytes. Text loses every leading "0x" and is read as hex: "invalid hex for
// {name}: {decoder's error}"; any other kind: "{name} must be a hex string".
ParamResult<core::Bytes> parse_hex_param(const nlohmann::json* value, std::string_view name);
// "gasLimit": a non-negative JSON integer must lie in 1..=20,000,000 ("gasLimit must be in (0,
// 20000000]"); anything else means the default. "gasPrice": absent or null means the default,
// anything else goes through parse_amount_param.
ParamResult<GasParams> parse_gas_params(const nlohmann::json& object);

}  // namespace orvane::rpc::contract_params
