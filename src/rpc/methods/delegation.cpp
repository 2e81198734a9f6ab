// Delegation of voting power. A delegation costs nothing: its transaction has neither inputs
// nor outputs, so the raw form needs only its own checks and the request form only a signature.
#include <string>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "rpc/log.h"
#include "rpc/methods/governance.h"
#include "rpc/methods/signing.h"
#include "rpc/params.h"
#include "storage/admission.h"

namespace orvane::rpc {
namespace {

using core::TransactionType;

std::unexpected<RpcError> refused(std::int64_t code, std::string message) {
  return std::unexpected(RpcError{code, std::move(message)});
}

MethodResult submit_raw_delegation(const RpcState& state, const std::string& text) {
  const auto bytes = core::decode_hex(text);
  if (!bytes) return std::unexpected(invalid_params("Invalid hex: " + bytes.error().message()));
  const auto tx = core::Transaction::from_bytes_plain(*bytes);
  if (!tx) return std::unexpected(invalid_params("Deserialize failed: " + tx.error().text));
  if (!tx->tx_type.is<TransactionType::DelegateVote>()) {
    return refused(kDelegationRefusedCode, "Transaction is not a DelegateVote tx");
  }
  if (auto valid = tx->validate(); !valid) {
    return refused(kDelegationRefusedCode, "validate_basic failed: " + valid.error().to_string());
  }
  if (!storage::verify_sender_signature(*tx)) {
    return refused(kNodeRefusalCode, "Transaction signature missing or invalid");
  }
  if (auto queued = state.pending_transactions->push(*tx); !queued) return std::unexpected(queued.error());
  rpc_log()->info("[DELEGATE] delegate tx submitted: sender={}",
                  tx->sender ? "Some(" + tx->sender->to_string() + ")" : std::string("None"));
  return nlohmann::json{{"result", "ok"}, {"txHash", tx->hash().to_string()}, {"txType", tx->tx_type.debug()}};
}

MethodResult request_delegation(const RpcState& state, const Params& params) {
  const auto from = parse_address_param(member(params[0], "from"));
  if (!from) return std::unexpected(from.error());
  const auto to = parse_address_param(member(params[0], "delegate"));
  if (!to) return std::unexpected(to.error());
  core::Transaction tx =
      core::Transaction::make(core::system_clock()).with_type(TransactionType::DelegateVote{{*to}});
  tx.sender = *from;
  const std::string unsigned_hash = tx.hash().to_string();
  auto answer = submit_signed_transaction(*state.pending_transactions, tx, params);
  if (answer && answer->is_object() && answer->contains("raw")) {
    answer->update({{"txHash", unsigned_hash}, {"txType", "DelegateVote"}});
  }
  return answer;
}

core::u128 weight_of_text(const governance::StakingVault& vault, std::string_view text) {
  const auto address = core::Address::from_str(text);
  return address ? vault.ve_weight_of(*address) : 0;
}

}  // namespace

MethodResult delegate(const RpcState& state, const Params& params) {
  if (params.empty() || !(params[0].is_string() || params[0].is_object())) {
    return std::unexpected(invalid_params("Invalid params: expected raw tx hex"));
  }
  if (params[0].is_string()) return submit_raw_delegation(state, params[0].get_ref<const std::string&>());
  return request_delegation(state, params);
}

MethodResult get_delegations(const RpcState& state, const Params& params) {
  const std::string* address = param_text(params, 0);
  if (!address) {
    return state.delegations->read([](const TextMap<std::string>& view) {
      return nlohmann::json{{"delegations", view}};
    });
  }
  // The vault before the delegations, as every method that holds both.
  return state.staking_vault->read([&](const governance::StakingVault& vault) {
    return state.delegations->read([&](const TextMap<std::string>& view) {
      const auto own = view.find(*address);
      nlohmann::json incoming = nlohmann::json::array();
      core::u128 incoming_weight = 0;
      for (const auto& [delegator, delegate] : view) {
        if (delegate != *address) continue;
        incoming.push_back(delegator);
        incoming_weight = core::saturating_add(incoming_weight, weight_of_text(vault, delegator));
      }
      return nlohmann::json{{"address", *address},
                            {"delegate", own == view.end() ? nlohmann::json(nullptr) : nlohmann::json(own->second)},
                            {"incoming", std::move(incoming)},
                            {"incomingVeWeight", core::u128_to_decimal(incoming_weight)},
                            {"selfVeWeight", core::u128_to_decimal(weight_of_text(vault, *address))}};
    });
  });
}

}  // namespace orvane::rpc
