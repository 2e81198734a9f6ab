#include "rpc/methods/utxos.h"

#include "rpc/params.h"
#include "rpc/record_views.h"

namespace orvane::rpc {

MethodResult get_utxos(const RpcState& state, const Params& params) {
  const std::string* address = param_text(params, 0);
  if (!address) return std::unexpected(invalid_params("Invalid params: expected address"));
  // A mistyped address is an error, not the empty account of an address nobody holds.
  if (const auto parsed = core::Address::from_str(*address); !parsed) {
    return std::unexpected(invalid_params(invalid_address_text(parsed.error())));
  }
  nlohmann::json utxos = state.spendable_utxos->read([&](const auto& view) {
    const auto found = view.find(*address);
    return found == view.end() ? nlohmann::json::array() : utxo_list_to_json(found->second);
  });
  return nlohmann::json{{"address", *address}, {"utxos", std::move(utxos)}};
}

MethodResult get_locked_balance(const RpcState& state, const Params& params) {
  const std::string* given = param_text(params, 0);
  const std::string address = given ? *given : std::string("unknown");
  if (given) {
    // A mistyped address is an error, not the empty account of an address nobody holds.
    if (const auto parsed = core::Address::from_str(*given); !parsed) {
      return std::unexpected(invalid_params(invalid_address_text(parsed.error())));
    }
  }
  std::string locked = state.locked_balances->read([&](const auto& view) {
    const auto found = view.find(address);
    return found == view.end() ? std::string("0") : found->second;
  });
  return nlohmann::json{{"address", address}, {"lockedBalance", std::move(locked)}};
}

}  // namespace orvane::rpc
