/*
 * Turns members of a JSON request object into typed values, reporting failure in the return value.
 * member_of yields a pointer into the object, or null, and the readers accept that null, so a
 * lookup can be passed straight to a reader without a check in between.
 */
#include "rpc/methods/request_fields.h"

#include <string>

#include "rpc/params.h"

namespace orvane::rpc::request_fields {

const nlohmann::json* member_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::expected<core::Address, RpcError> address_field(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::unexpected(invalid_params("missing or invalid address"));
  const std::string& text = value->get_ref<const std::string&>();
  auto address = core::Address::from_str(text);
  if (!address) return std::unexpected(invalid_params("invalid address " + text + ": " + address.error().to_string()));
  return *address;
}

std::expected<core::u128, RpcError> amount_field(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::unexpected(invalid_params("missing amount"));
  const std::string& text = value->get_ref<const std::string&>();
  const auto amount = parse_u128_plus(text);
  if (!amount) return std::unexpected(invalid_params("invalid amount: " + text));
  return *amount;
}

std::optional<std::uint64_t> non_negative_integer_field(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Unsigned values are taken first because reading one above 2^63 - 1 as int64 would turn it
  // negative, and it would then be refused below. Only values stored as signed reach the sign
  // check.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

}  // namespace orvane::rpc::request_fields
