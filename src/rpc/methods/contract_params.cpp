#include "rpc/methods/contract_params.h"

#include <string>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/records/transaction.h"
#include "rpc/params.h"

namespace orvane::rpc::contract_params {

std::unexpected<RpcError> refusal(std::int64_t code, std::string message) {
  return std::unexpected(RpcError{code, std::move(message)});
}

ParamResult<core::Bytes> parse_contract_code_hex(std::string_view text) {
  auto bytes = core::decode_hex(strip_hex_prefixes(text));
  if (!bytes) return refusal(kInvalidParamsCode, "invalid code hex: " + bytes.error().message());
  if (bytes->size() > core::kContractCodeCap) {
    return refusal(kInvalidParamsCode, fmt::format("code too large: {} bytes > MAX_CONTRACT_CODE_SIZE {}",
                                                   bytes->size(), core::kContractCodeCap));
  }
  return std::move(*bytes);
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

ParamResult<core::Address> parse_address_param(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::unexpected(invalid_params("missing or invalid address"));
  const auto& text = value->get_ref<const std::string&>();
  auto address = core::Address::from_str(text);
  if (!address) {
    return std::unexpected(invalid_params(fmt::format("invalid address {}: {}", text, address.error().to_string())));
  }
  return *address;
}

ParamResult<core::u128> parse_amount_param(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::unexpected(invalid_params("missing amount"));
  const auto& text = value->get_ref<const std::string&>();
  const auto amount = parse_u128_plus(text);
  if (!amount) return std::unexpected(invalid_params("invalid amount: " + text));
  return *amount;
}

ParamResult<core::Bytes> parse_hex_param(const nlohmann::json* value, std::string_view name) {
  if (!value || value->is_null()) return core::Bytes{};
  if (!value->is_string()) return std::unexpected(invalid_params(fmt::format("{} must be a hex string", name)));
  auto bytes = core::decode_hex(strip_hex_prefixes(value->get_ref<const std::string&>()));
  if (!bytes) {
    return std::unexpected(invalid_params(fmt::format("invalid hex for {}: {}", name, bytes.error().message())));
  }
  return std::move(*bytes);
}

ParamResult<GasParams> parse_gas_params(const nlohmann::json& object) {
  GasParams gas;
  if (const auto limit = non_negative_integer(member(object, "gasLimit"))) {
    if (*limit == 0 || *limit > kMaxGasLimit) {
      return std::unexpected(invalid_params(fmt::format("gasLimit must be in (0, {}]", kMaxGasLimit)));
    }
    gas.gas_limit = *limit;
  }
  const nlohmann::json* price = member(object, "gasPrice");
  if (price && !price->is_null()) {
    auto read = parse_amount_param(price);
    if (!read) return std::unexpected(read.error());
    gas.gas_price = *read;
  }
  return gas;
}

}  // namespace orvane::rpc::contract_params
