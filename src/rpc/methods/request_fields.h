// Readers of the fields of a request object that the staking and slashing methods take: the
// member lookup, the address, the decimal amount and the non-negative integer. Every failure is a
// -32602 answer with the text the clients already know.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "rpc/json_rpc.h"

namespace orvane::rpc::request_fields {

// The member `key` of an object, or null when the value is no object or lacks the key.
const nlohmann::json* member_of(const nlohmann::json& object, std::string_view key);

// Not a text (absent and null included): "missing or invalid address"; a text the address
// parser refuses: "invalid address {text}: {parser's error}".
std::expected<core::Address, RpcError> address_field(const nlohmann::json* value);

// Not a text (a JSON number included): "missing amount"; anything but an optional '+' and
// decimal digits within 128 bits: "invalid amount: {text}".
std::expected<core::u128, RpcError> amount_field(const nlohmann::json* value);

// A JSON number written as a non-negative integer; a text, a negative number, a fraction or an
// absent value gives none.
std::optional<std::uint64_t> non_negative_integer_field(const nlohmann::json* value);

}  // namespace orvane::rpc::request_fields
