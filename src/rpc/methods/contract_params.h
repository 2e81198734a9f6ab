// Readers that only the contract methods take; the general ones are in rpc/params.h.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/bytes.h"
#include "rpc/json_rpc.h"
#include "rpc/params.h"

namespace orvane::rpc::contract_params {

// The error answer of `code` with `message`.
std::unexpected<RpcError> refusal(std::int64_t code, std::string message);

// Contract code as hex text: every leading "0x" removed, then "invalid code hex: {decoder's
// error}", or "code too large: {} bytes > MAX_CONTRACT_CODE_SIZE 131072" above the limit.
ParamResult<core::Bytes> parse_contract_code_hex(std::string_view text);

// `param_u64` of a member that may be absent.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* value);

}  // namespace orvane::rpc::contract_params
