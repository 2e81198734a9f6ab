// TransactionType: the 22 kinds of transaction with their payloads. The kind's index in the
// variant is the u32 written before the payload; kinds 13 to 21 keep their larger payload records
// behind a Box so that the kind itself stays small.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/crypto/hash.h"
#include "core/records/transaction_box.h"
#include "core/records/transaction_payloads.h"

namespace orvane::core {

class TransactionType {
 public:
  // Kinds without payload.
  struct Transfer {
    friend bool operator==(const Transfer&, const Transfer&) = default;
  };
  struct Coinbase {
    friend bool operator==(const Coinbase&, const Coinbase&) = default;
  };
  struct ZelvanceSubmission {
    friend bool operator==(const ZelvanceSubmission&, const ZelvanceSubmission&) = default;
  };
  struct ComplianceOperation {
    friend bool operator==(const ComplianceOperation&, const ComplianceOperation&) = default;
  };
  struct DeregisterValidator {
    friend bool operator==(const DeregisterValidator&, const DeregisterValidator&) = default;
  };
  struct Unstake {
    friend bool operator==(const Unstake&, const Unstake&) = default;
  };

  // Kinds with an inline payload.
  struct GovernanceVote {
    Bytes payload;  // proposal id (32 bytes) and one choice byte, read by the governance ledger
    friend bool operator==(const GovernanceVote&, const GovernanceVote&) = default;
  };
  struct GovernanceProposal {
    Bytes payload;  // an encoded proposal, read by the governance ledger
    friend bool operator==(const GovernanceProposal&, const GovernanceProposal&) = default;
  };
  struct TreasuryWithdraw {
    Hash payload;  // id of the passed treasury proposal executed
    friend bool operator==(const TreasuryWithdraw&, const TreasuryWithdraw&) = default;
  };
  struct RegisterValidator {
    std::uint64_t payload = 0;  // carried and compared; the registry ignores it
    friend bool operator==(const RegisterValidator&, const RegisterValidator&) = default;
  };
  struct RegisterValidatorLease {
    std::uint64_t payload = 0;  // requested lease length in blocks
    friend bool operator==(const RegisterValidatorLease&, const RegisterValidatorLease&) = default;
  };
  struct Stake {
    StakePayload payload;
    friend bool operator==(const Stake&, const Stake&) = default;
  };
  struct DelegateVote {
    DelegatePayload payload;
    friend bool operator==(const DelegateVote&, const DelegateVote&) = default;
  };

  // Kinds with a boxed payload record.
  struct SlashEvidence {
    Box<SlashEvidencePayload> payload;
    friend bool operator==(const SlashEvidence&, const SlashEvidence&) = default;
  };
  struct ContractDeployment {
    Box<ContractDeployPayload> payload;
    friend bool operator==(const ContractDeployment&, const ContractDeployment&) = default;
  };
  struct ContractExecution {
    Box<ContractExecPayload> payload;
    friend bool operator==(const ContractExecution&, const ContractExecution&) = default;
  };
  struct DividendDistribution {
    Box<DividendPayload> payload;
    friend bool operator==(const DividendDistribution&, const DividendDistribution&) = default;
  };
  struct RewardUnlock {
    Box<RewardUnlockPayload> payload;
    friend bool operator==(const RewardUnlock&, const RewardUnlock&) = default;
  };
  struct ContractUpgrade {
    Box<ContractUpgradePayload> payload;
    friend bool operator==(const ContractUpgrade&, const ContractUpgrade&) = default;
  };
  struct StepUnlockRequest {
    Box<StepUnlockRequestPayload> payload;
    friend bool operator==(const StepUnlockRequest&, const StepUnlockRequest&) = default;
  };
  struct ActivityReport {
    Box<ActivityReportPayload> payload;
    friend bool operator==(const ActivityReport&, const ActivityReport&) = default;
  };
  struct ActivityUnlock {
    Box<ActivityUnlockPayload> payload;
    friend bool operator==(const ActivityUnlock&, const ActivityUnlock&) = default;
  };

  // In index order: the position of a kind here is its encoded index.
  using Kind =
      std::variant<Transfer, Coinbase, ZelvanceSubmission, GovernanceVote, GovernanceProposal,
                   TreasuryWithdraw, ComplianceOperation, RegisterValidator, RegisterValidatorLease,
                   DeregisterValidator, Stake, Unstake, DelegateVote, SlashEvidence,
                   ContractDeployment, ContractExecution, DividendDistribution, RewardUnlock,
                   ContractUpgrade, StepUnlockRequest, ActivityReport, ActivityUnlock>;

  static constexpr std::uint32_t kVariantCount = std::variant_size_v<Kind>;

  // The index of kind K, usable as a constant: TransactionType::index_of<Coinbase>().
  template <class K>
  static constexpr std::uint32_t index_of() {
    return index_in<K>(std::make_index_sequence<kVariantCount>{});
  }

  TransactionType() = default;  // Transfer
  template <class K>  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): kinds only
  requires(index_of<std::remove_cvref_t<K>>() < kVariantCount) TransactionType(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // implicit: a kind is a transaction's type

  std::uint32_t index() const { return static_cast<std::uint32_t>(kind_.index()); }
  // The variant name: "Transfer", "ActivityUnlock".
  std::string_view name() const;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind_);
  }
  template <class K>
  K* get_if() {
    return std::get_if<K>(&kind_);
  }
  const Kind& kind() const { return kind_; }

  // 4 for the index plus the payload's size.
  std::uint64_t encoded_size() const;
  void encode(Writer& w) const;
  // The index (refused from 22 up before any payload byte is read), then that kind's payload.
  static DecodeResult<TransactionType> decode(Reader& r);

  // Transfer, GovernanceVote([1, 2, 3]), RegisterValidatorLease(500),
  // Stake(StakePayload { amount: 1.5 ORVANE, lock_blocks: 17280 }).
  std::string debug() const;

  // Same kind and every payload field equal.
  friend bool operator==(const TransactionType&, const TransactionType&) = default;

 private:
  template <class K, std::size_t... I>
  static constexpr std::uint32_t index_in(std::index_sequence<I...>) {
    std::uint32_t index = kVariantCount;
    ((std::is_same_v<K, std::variant_alternative_t<I, Kind>> ? void(index = I) : void()), ...);
    return index;
  }

  Kind kind_;
};

}  // namespace orvane::core
