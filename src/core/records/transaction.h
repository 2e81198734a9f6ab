// Transaction: the one record through which the chain changes. Its frame (inputs, outputs, gas,
// an optional sender and witness) is the same for every kind; the kind and its payload are in
// `tx_type`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/codec/codec.h"
#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/transaction_inout.h"
#include "core/records/transaction_payloads.h"
#include "core/records/transaction_type.h"
#include "core/records/zelvance_proof.h"

namespace orvane::core {

struct Transaction {
  TransactionType tx_type;  // Transfer by default
  std::uint32_t version = 1;
  std::uint8_t network = 0;
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;  // output i is later spent as (this id, i)
  PrivacyFlag privacy_flag = PrivacyFlag::Transparent;
  std::vector<ZelvanceProof> zelvance_proofs;
  std::uint64_t gas_limit = 0;
  u128 gas_price = 0;  // base units per gas unit
  std::uint64_t nonce = 0;
  std::uint64_t timestamp = 0;  // Unix seconds; 0 is refused by validate
  std::optional<Address> sender;
  // The sender's public key (32 bytes) then its Ed25519 signature of signing_hash() (64 bytes).
  std::optional<Bytes> signature;
  std::optional<Bytes> shielded_data;
  std::optional<Bytes> compliance_data;
  std::optional<Bytes> memo;

  // A Transfer of version 1 and network 0 with nothing else set, stamped with the clock's time.
  static Transaction make(const Clock& clock);

  // Builders take the transaction by value and return it:
  // Transaction::make(clock).with_input(in), or std::move(tx).with_output(out). with_type drops
  // the old kind with its payload.
  Transaction with_type(TransactionType kind) &&;
  Transaction with_input(TxInput input) &&;
  Transaction with_output(TxOutput output) &&;

  // 82 bytes for a fresh transaction, plus what its kind, lists and optional fields hold.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  Bytes to_bytes() const { return core::to_bytes(*this); }
  // The 16 fields in order; each enum's index is range-checked as soon as it is read.
  static DecodeResult<Transaction> decode(Reader& r);
  // One transaction from the start of `input` (trailing bytes ignored); failures read
  // "deserialize: {text}".
  static DecodeResult<Transaction> from_bytes(ByteSpan input) {
    return core::from_bytes<Transaction>(input);
  }
  // As from_bytes, with the decode failure's own text.
  static DecodeResult<Transaction> from_bytes_plain(ByteSpan input) {
    return core::from_bytes_plain<Transaction>(input);
  }

  // The id: SHA-256 of the whole encoding, witness included.
  Hash hash() const;
  // What the sender signs: the id of this transaction with `signature` absent.
  Hash signing_hash() const;

  bool is_coinbase() const { return tx_type.is<TransactionType::Coinbase>(); }
  // A fee-less, value-less call of the system contract, which needs no inputs.
  bool is_system_contract_call() const;

  // The structural rules, in their fixed order; a failure is InvalidTransaction.
  Result<void> validate() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// The built-in contract that is called without inputs and charged no gas fee.
const Address& system_contract_address();
inline constexpr std::string_view kSystemContractAddressText =
    "ovk10108d37e4ebf1491c692a0aa165c3ea58774ed414e604578c331fb8464226f9b2510e6475645546e7718";

// A set of kinds as bits over their indexes: kind_bits<TransactionType::Stake>().
template <class... Kinds>
constexpr std::uint32_t kind_bits() {
  return ((std::uint32_t{1} << TransactionType::index_of<Kinds>()) | ...);
}

// Kinds that may go without inputs.
inline constexpr std::uint32_t kInputOptionalKinds =
    kind_bits<TransactionType::GovernanceVote, TransactionType::GovernanceProposal,
              TransactionType::RegisterValidator, TransactionType::RegisterValidatorLease,
              TransactionType::DeregisterValidator, TransactionType::DelegateVote,
              TransactionType::SlashEvidence, TransactionType::DividendDistribution,
              TransactionType::RewardUnlock, TransactionType::StepUnlockRequest,
              TransactionType::ActivityReport, TransactionType::ActivityUnlock>();
// Kinds that run a contract and so are bound by the gas and code caps.
inline constexpr std::uint32_t kContractKinds =
    kind_bits<TransactionType::ContractDeployment, TransactionType::ContractExecution,
              TransactionType::ContractUpgrade>();
inline constexpr std::uint64_t kContractGasLimitCap = 20'000'000;
inline constexpr std::size_t kContractCodeCap = 131'072;

bool is_input_optional_kind(const TransactionType& kind);
// RegisterValidator, RegisterValidatorLease and DeregisterValidator.
bool is_validator_kind(const TransactionType& kind);
bool is_contract_kind(const TransactionType& kind);

}  // namespace orvane::core
