/*
 * Turns request text and members into typed values for the contract methods; a failure becomes an
 * error answer, or an empty value for the optional integer.
 */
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
  // The decoded bytes are measured, not the text: 262,144 digits after the prefix make exactly
  // 131,072 bytes and still pass.
  if (bytes->size() > core::kContractCodeCap) {
    return refusal(kInvalidParamsCode,
                   fmt::format("code too large: {} bytes > MAX_CONTRACT_CODE_SIZE {}",
                               bytes->size(), core::kContractCodeCap));
  }
  return std::move(*bytes);
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value) {
  return value ? param_u64(*value) : std::nullopt;
}

}  // namespace orvane::rpc::contract_params
