// Transaction identity (id and signing hash), the kind tests and the structural rules.
#include <algorithm>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "core/crypto/sha256.h"
#include "core/records/transaction.h"

namespace orvane::core {
namespace {

bool kind_in(std::uint32_t kind_bits, const TransactionType& kind) {
  return (kind_bits >> kind.index()) & 1U;
}

// The payload's code for the two kinds that carry a module, else null.
const Bytes* contract_code(const TransactionType& kind) {
  if (const auto* deploy = kind.get_if<TransactionType::ContractDeployment>()) {
    return &deploy->payload->code;
  }
  if (const auto* upgrade = kind.get_if<TransactionType::ContractUpgrade>()) {
    return &upgrade->payload->code;
  }
  return nullptr;
}

std::string_view contract_action(const TransactionType& kind) {
  if (kind.is<TransactionType::ContractDeployment>()) return "deploy";
  if (kind.is<TransactionType::ContractExecution>()) return "exec";
  return "upgrade";
}

// Sorting the spent pairs finds a repeat in n log n whatever the hashes are; a hash set keyed by
// attacker-chosen hashes could be driven into its worst case.
bool has_duplicate_input(const std::vector<TxInput>& inputs) {
  if (inputs.size() < 2) return false;
  std::vector<std::pair<Hash, std::uint32_t>> spent;
  spent.reserve(inputs.size());
  for (const TxInput& input : inputs) spent.emplace_back(input.prev_tx_hash, input.output_index);
  std::sort(spent.begin(), spent.end());
  return std::adjacent_find(spent.begin(), spent.end()) != spent.end();
}

Result<void> invalid(std::string message) {
  return fail(CoreError::invalid_transaction(std::move(message)));
}

}  // namespace

const Address& system_contract_address() {
  // The constant text carries a valid checksum; parsing it cannot fail.
  static const Address address = *Address::parse(kSystemContractAddressText);
  return address;
}

bool is_input_optional_kind(const TransactionType& kind) {
  return kind_in(kInputOptionalKinds, kind);
}

bool is_validator_kind(const TransactionType& kind) {
  return kind.is<TransactionType::RegisterValidator>() ||
         kind.is<TransactionType::RegisterValidatorLease>() ||
         kind.is<TransactionType::DeregisterValidator>();
}

bool is_contract_kind(const TransactionType& kind) { return kind_in(kContractKinds, kind); }

Hash Transaction::hash() const { return sha256(to_bytes()); }

Hash Transaction::signing_hash() const {
  Transaction unsigned_copy = *this;
  unsigned_copy.signature.reset();
  return unsigned_copy.hash();
}

bool Transaction::is_system_contract_call() const {
  if (gas_price != 0) return false;
  if (!inputs.empty()) return false;
  const auto* exec = tx_type.get_if<TransactionType::ContractExecution>();
  if (exec == nullptr) return false;
  if (exec->payload->value.value != 0) return false;
  // Equal bytes give equal text forms and the reverse, so the bytes are compared.
  return exec->payload->target == system_contract_address();
}

Result<void> Transaction::validate() const {
  const bool coinbase = is_coinbase();
  const bool input_optional = is_input_optional_kind(tx_type);

  if (coinbase && !inputs.empty()) return invalid("Coinbase transaction must have no inputs");

  if (coinbase || input_optional) {
    if (is_validator_kind(tx_type) && !inputs.empty()) {
      return invalid("Validator management tx must have no inputs");
    }
  } else if (inputs.empty() && !is_system_contract_call()) {
    return invalid("Non-coinbase transaction must have at least one input");
  }

  if (!coinbase && !input_optional && !is_system_contract_call() && outputs.empty()) {
    return invalid("Transaction must have at least one output");
  }

  if (has_duplicate_input(inputs)) return invalid("Duplicate input in transaction");

  if (!input_optional) {
    for (const TxOutput& output : outputs) {
      if (output.amount.value == 0) return invalid("Output amount cannot be zero");
    }
    if (is_contract_kind(tx_type)) {
      if (gas_limit != 0 && gas_price != 0 && gas_price > kU128Max / gas_limit) {
        return invalid("gas cost overflow (gas_limit * gas_price)");
      }
      if (gas_limit > kContractGasLimitCap) {
        return invalid(fmt::format("contract {} gas_limit {} exceeds cap {}",
                                   contract_action(tx_type), gas_limit, kContractGasLimitCap));
      }
      if (const Bytes* code = contract_code(tx_type); code && code->size() > kContractCodeCap) {
        return invalid(
            fmt::format("contract code {} bytes exceeds cap {}", code->size(), kContractCodeCap));
      }
    }
  }

  if (timestamp == 0) return invalid("Invalid timestamp");
  return {};
}

}  // namespace orvane::core
