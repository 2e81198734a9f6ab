// Delegation of voting power. A delegation costs nothing: its transaction has neither inputs
// nor outputs, so the raw form needs only its own checks and the request form only a signature.
#include <string>

#include "core/base/clock.h"
#include "rpc/log.h"
#include "rpc/methods/governance.h"
#include "rpc/methods/signing.h"
#include "rpc/params.h"

namespace orvane::rpc {
namespace {

using core::TransactionType;

bool is_delegation(const TransactionType& kind) { return kind.is<TransactionType::DelegateVote>(); }

// The text is an already signed transaction, so the answer can give its hash at once. The
// predicate passed along has any other transaction type refused with kDelegationRefusedCode.
MethodResult submit_raw_delegation(const RpcState& state, const std::string& text) {
  const auto tx = queue_raw_signed(*state.pending_transactions, text, is_delegation,
                                   kDelegationRefusedCode, "Transaction is not a DelegateVote tx");
  if (!tx) return std::unexpected(tx.error());
  rpc_log()->info("[DELEGATE] delegate tx submitted: sender={}",
                  tx->sender ? "Some(" + tx->sender->to_string() + ")" : std::string("None"));
  return nlohmann::json{
      {"result", "ok"}, {"txHash", tx->hash().to_string()}, {"txType", tx->tx_type.debug()}};
}

// Expects params[0] to be an object, which `delegate` has checked before it calls this.
MethodResult request_delegation(const RpcState& state, const Params& params) {
  const auto from = parse_address_param(member(params[0], "from"));
  if (!from) return std::unexpected(from.error());
  const auto to = parse_address_param(member(params[0], "delegate"));
  if (!to) return std::unexpected(to.error());
  core::Transaction tx =
      core::Transaction::make(core::system_clock()).with_type(TransactionType::DelegateVote{{*to}});
  tx.sender = *from;
  // No txHash before phase 2: the id covers the witness.
  auto answer = submit_signed_transaction(state, tx, params);
  // Only an answer that holds "raw" is given the type; errors and other successful answers go back
  // as submit_signed_transaction made them.
  if (answer && answer->is_object() && answer->contains("raw")) {
    answer->update({{"txType", "DelegateVote"}});
  }
  return answer;
}

// Text that is no address weighs 0, so one unreadable key in the delegation map adds nothing and
// does not fail the whole answer.
core::u128 weight_of_text(const governance::StakingVault& vault, std::string_view text) {
  const auto address = core::Address::from_str(text);
  return address ? vault.ve_weight_of(*address) : 0;
}

}  // namespace

MethodResult delegate(const RpcState& state, const Params& params) {
  if (params.empty() || !(params[0].is_string() || params[0].is_object())) {
    return std::unexpected(invalid_params("Invalid params: expected raw tx hex"));
  }
  // The JSON type picks the path: a string is a signed transaction to queue, an object is a
  // request that still has to be signed.
  if (params[0].is_string())
    return submit_raw_delegation(state, params[0].get_ref<const std::string&>());
  return request_delegation(state, params);
}

MethodResult get_delegations(const RpcState& state, const Params& params) {
  const std::string* address = param_text(params, 0);
  if (!address) {
    return state.delegations->read([](const TextMap<std::string>& view) {
      return nlohmann::json{{"delegations", view}};
    });
  }
  // A mistyped address is an error, not the empty account of an address nobody holds.
  if (const auto parsed = core::Address::from_str(*address); !parsed) {
    return std::unexpected(invalid_params(invalid_address_text(parsed.error())));
  }
  // The vault before the delegations, as every method that holds both.
  return state.staking_vault->read([&](const governance::StakingVault& vault) {
    return state.delegations->read([&](const TextMap<std::string>& view) {
      const auto own = view.find(*address);
      nlohmann::json incoming = nlohmann::json::array();
      core::u128 incoming_weight = 0;
      // The map goes from delegator to delegate, so finding who delegates to an address takes a
      // pass over all entries. With A to C, B to C and C to D, and weights of 5 for A and 7 for B,
      // a query for C lists A and B with an incoming weight of 12, and its own delegate is D.
      for (const auto& [delegator, delegate] : view) {
        if (delegate != *address) continue;
        incoming.push_back(delegator);
        incoming_weight = core::saturating_add(incoming_weight, weight_of_text(vault, delegator));
      }
      // `delegate` is null when the address has delegated to nobody. The two weights stay
      // separate: `selfVeWeight` is the address's own weight, even if it has delegated it. Both
      // are decimal text because 128 bits do not fit a JSON integer.
      return nlohmann::json{
          {"address", *address},
          {"delegate", own == view.end() ? nlohmann::json(nullptr) : nlohmann::json(own->second)},
          {"incoming", std::move(incoming)},
          {"incomingVeWeight", core::u128_to_decimal(incoming_weight)},
          {"selfVeWeight", core::u128_to_decimal(weight_of_text(vault, *address))}};
    });
  });
}

}  // namespace orvane::rpc
