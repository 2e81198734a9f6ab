/*
 * Turns transactions in the legacy record form into current ones, consuming the originals. The
 * batch function passes each through the single one, which converts the type first and then hands
 * it to into_transaction. Contract deployment, contract execution and stake get substitute
 * payloads and a warning in the legacy log.
 */
#include "storage/detail/legacy_conversion.h"

#include "core/records/address.h"
#include "storage/log.h"

namespace orvane::storage {

using core::TransactionType;
using Kind = core::LegacyTransactionType::Kind;

TransactionType convert_legacy_tx_type(const core::LegacyTransactionType& kind) {
  switch (kind.kind) {
    case Kind::ContractDeployment:
      legacy_log()->warn(
          "[COMPAT] converting legacy unit ContractDeployment -> empty payload; M2 had no "
          "contract payload");
      return TransactionType::ContractDeployment{core::ContractDeployPayload{}};
    case Kind::ContractExecution: {
      legacy_log()->warn(
          "[COMPAT] converting legacy unit ContractExecution -> empty payload; M2 had no "
          "contract payload");
      core::ContractExecPayload call;
      // Only the target is set; the payload's other fields keep their defaults.
      call.target = core::gas_burn_address();
      return TransactionType::ContractExecution{std::move(call)};
    }
    case Kind::Stake:
      legacy_log()->warn(
          "[COMPAT] converting legacy unit Stake -> M3 Stake(0); M2 had no staked amount "
          "on-chain");
      return TransactionType::Stake{core::StakePayload{}};
    // Where carried_over gives no value, the return below falls back to a default TransactionType.
    default: break;
  }
  // Every other older kind has a current one of the same payload shape.
  return kind.carried_over().value_or(TransactionType{});
}

core::Transaction convert_legacy_transaction(core::LegacyTransaction&& tx) {
  // The type is read before the next line gives the record away.
  TransactionType kind = convert_legacy_tx_type(tx.tx_type);
  return std::move(tx).into_transaction(std::move(kind));
}

std::vector<core::Transaction> convert_legacy_transactions(
    std::vector<core::LegacyTransaction>&& txs) {
  std::vector<core::Transaction> converted;
  converted.reserve(txs.size());
  for (auto& tx : txs) converted.push_back(convert_legacy_transaction(std::move(tx)));
  return converted;
}

}  // namespace orvane::storage
