// Field lists of the transaction's inputs, outputs and payload records, in wire order; their
// codecs and debug texts follow from these.
#include "core/codec/record_codec.h"
#include "core/records/transaction_inout.h"
#include "core/records/transaction_payloads.h"

namespace orvane::core {
// The fixed part of 44 bytes is the 32-byte hash, the 4-byte index and the 8-byte length written
// before unlock_data.
template <>
struct RecordInfo<TxInput> {
  static constexpr std::string_view kName = "TxInput";
  // Names pair with fields by position. A surplus name fails to compile, but a missing one leaves
  // an empty last entry without any error.
  static constexpr std::array<std::string_view, 3> kFieldNames{"prev_tx_hash", "output_index",
                                                               "unlock_data"};
  // auto& accepts a const record for writing and a mutable one for reading, so one list serves
  // both directions. The tuple holds references and must not outlive the record.
  static auto fields(auto& v) { return std::tie(v.prev_tx_hash, v.output_index, v.unlock_data); }
};

template <>
struct RecordInfo<TxOutput> {
  static constexpr std::string_view kName = "TxOutput";
  static constexpr std::array<std::string_view, 3> kFieldNames{"recipient", "amount", "lock_data"};
  // These bytes also appear inside dividend payloads, which carry whole outputs, so a change of
  // order here alters those encodings too.
  static auto fields(auto& v) { return std::tie(v.recipient, v.amount, v.lock_data); }
};

template <>
struct RecordInfo<StakePayload> {
  static constexpr std::string_view kName = "StakePayload";
  static constexpr std::array<std::string_view, 2> kFieldNames{"amount", "lock_blocks"};
  static auto fields(auto& v) { return std::tie(v.amount, v.lock_blocks); }
};

template <>
struct RecordInfo<DelegatePayload> {
  static constexpr std::string_view kName = "DelegatePayload";
  static constexpr std::array<std::string_view, 1> kFieldNames{"delegate"};
  // A tuple of one reference keeps the same shape as the other records while adding no bytes
  // around the address.
  static auto fields(auto& v) { return std::tie(v.delegate); }
};

template <>
struct RecordInfo<SlashEvidencePayload> {
  static constexpr std::string_view kName = "SlashEvidencePayload";
  static constexpr std::array<std::string_view, 4> kFieldNames{"offender", "offense", "header_a",
                                                               "header_b"};
  // Both headers are optional and of the same type, so swapping them would compile and still
  // round-trip, yet change the bytes. An absent header takes only its presence byte.
  static auto fields(auto& v) { return std::tie(v.offender, v.offense, v.header_a, v.header_b); }
};

template <>
struct RecordInfo<ContractDeployPayload> {
  static constexpr std::string_view kName = "ContractDeployPayload";
  static constexpr std::array<std::string_view, 5> kFieldNames{"code", "abi", "name",
                                                               "constructor_args", "value"};
  static auto fields(auto& v) {
    // abi and name sit between the two byte strings and are optional, so the offset of
    // constructor_args depends on which of them are present.
    return std::tie(v.code, v.abi, v.name, v.constructor_args, v.value);
  }
};

template <>
struct RecordInfo<ContractExecPayload> {
  static constexpr std::string_view kName = "ContractExecPayload";
  static constexpr std::array<std::string_view, 4> kFieldNames{"target", "function", "args",
                                                               "value"};
  // function and args are both of variable length; the length written before each keeps their
  // boundary clear, even when one is empty.
  static auto fields(auto& v) { return std::tie(v.target, v.function, v.args, v.value); }
};

template <>
struct RecordInfo<ContractUpgradePayload> {
  static constexpr std::string_view kName = "ContractUpgradePayload";
  static constexpr std::array<std::string_view, 4> kFieldNames{"target", "code", "abi", "value"};
  // Unlike a deployment, an upgrade starts with the target and carries neither a name nor
  // constructor arguments.
  static auto fields(auto& v) { return std::tie(v.target, v.code, v.abi, v.value); }
};

template <>
struct RecordInfo<DividendPayload> {
  static constexpr std::string_view kName = "DividendPayload";
  static constexpr std::array<std::string_view, 3> kFieldNames{"epoch", "vault_utxos", "payouts"};
  // Both lists may be empty, each then taking just its 8-byte count. A vault entry nests its
  // elements in tuple order: hash, index, then the full output.
  static auto fields(auto& v) { return std::tie(v.epoch, v.vault_utxos, v.payouts); }
};

template <>
struct RecordInfo<RewardUnlockPayload> {
  static constexpr std::string_view kName = "RewardUnlockPayload";
  static constexpr std::array<std::string_view, 3> kFieldNames{"address", "amount", "spent"};
  // amount is written separately from the amounts in spent; nothing here compares it with their
  // sum.
  static auto fields(auto& v) { return std::tie(v.address, v.amount, v.spent); }
};

template <>
struct RecordInfo<StepUnlockRequestPayload> {
  static constexpr std::string_view kName = "StepUnlockRequestPayload";
  static constexpr std::array<std::string_view, 6> kFieldNames{"address",    "steps",  "day_index",
                                                               "public_key", "output", "signature"};
  static auto fields(auto& v) {
    // steps and day_index share a type, as do public_key and output. The compiler cannot catch a
    // swap within either pair, and a round trip would still succeed while the bytes and
    // transaction id changed.
    return std::tie(v.address, v.steps, v.day_index, v.public_key, v.output, v.signature);
  }
};

template <>
struct RecordInfo<ActivityReportPayload> {
  static constexpr std::string_view kName = "ActivityReportPayload";
  static constexpr std::array<std::string_view, 9> kFieldNames{"address", "kind",      "count",
                                                               "ap",      "day_index", "public_key",
                                                               "output",  "signature", "device_id"};
  static auto fields(auto& v) {
    // device_id comes last, after the variable-length signature, so its offset is known only once
    // the signature's length has been read.
    return std::tie(v.address, v.kind, v.count, v.ap, v.day_index, v.public_key, v.output,
                    v.signature, v.device_id);
  }
};

template <>
struct RecordInfo<ActivityUnlockPayload> {
  static constexpr std::string_view kName = "ActivityUnlockPayload";
  static constexpr std::array<std::string_view, 7> kFieldNames{
      "address", "amount", "ap_spend", "day_index", "public_key", "output", "signature"};
  static auto fields(auto& v) {
    // amount and ap_spend are both u128 and adjacent: keep amount first here and in the names, or
    // debug text would label one as the other.
    return std::tie(v.address, v.amount, v.ap_spend, v.day_index, v.public_key, v.output,
                    v.signature);
  }
};

// Each line supplies the members that the record's header declares, working from its RecordInfo.
// They must follow the specializations above, because a template has to be specialized before its
// first use. Equality is not made here: the headers default it. A new payload record needs both a
// RecordInfo and a line here.
ORVANE_DESCRIBED_RECORD_MEMBERS(TxInput)
ORVANE_DESCRIBED_RECORD_MEMBERS(TxOutput)
ORVANE_DESCRIBED_RECORD_MEMBERS(StakePayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(DelegatePayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(SlashEvidencePayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(ContractDeployPayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(ContractExecPayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(ContractUpgradePayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(DividendPayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(RewardUnlockPayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(StepUnlockRequestPayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(ActivityReportPayload)
ORVANE_DESCRIBED_RECORD_MEMBERS(ActivityUnlockPayload)

}  // namespace orvane::core
