// The small enums and the payload records carried by the transaction kinds. Each record encodes
// as its fields one after the other, in the order declared here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/records/address.h"
#include "core/records/amount.h"
#include "core/base/bytes.h"
#include "core/codec/codec.h"
#include "core/codec/enum_names.h"
#include "core/crypto/hash.h"
#include "core/records/header.h"
#include "core/records/transaction_inout.h"

namespace orvane::core {

// Encoded as a u32 index; the three values carry no rule of their own here.
enum class PrivacyFlag : std::uint8_t { Transparent = 0, Shielded = 1, Compliant = 2 };

enum class SlashOffense : std::uint8_t { DoubleSign = 0, ForkAttack = 1, Downtime = 2 };

enum class ActivityKind : std::uint8_t {
  Step = 0,
  CheckIn = 1,
  DailyTask = 2,
  Invite = 3,
  TransferOut = 4,
  Post = 5,
  Like = 6,
  Comment = 7,
  Vote = 8,
  Stake = 9,
};

template <>
struct EnumInfo<PrivacyFlag> {
  static constexpr std::array<std::string_view, 3> kNames{"Transparent", "Shielded", "Compliant"};
};
template <>
struct EnumInfo<SlashOffense> {
  static constexpr std::array<std::string_view, 3> kNames{"DoubleSign", "ForkAttack", "Downtime"};
};
template <>
struct EnumInfo<ActivityKind> {
  static constexpr std::array<std::string_view, 10> kNames{
      "Step", "CheckIn", "DailyTask", "Invite", "TransferOut",
      "Post", "Like",    "Comment",   "Vote",   "Stake"};
};

// Every payload record offers the same members: encoded_size, encode, decode, debug and ==.
#define ORVANE_DECLARE_PAYLOAD_MEMBERS(T)   \
  std::uint64_t encoded_size() const;       \
  void encode(Writer& w) const;             \
  static DecodeResult<T> decode(Reader& r); \
  std::string debug() const;                \
  friend bool operator==(const T&, const T&) = default

struct StakePayload {
  Amount amount;                  // base units staked
  std::uint64_t lock_blocks = 0;  // blocks the stake stays locked
  ORVANE_DECLARE_PAYLOAD_MEMBERS(StakePayload);
};

// Encodes exactly as its one Address.
struct DelegatePayload {
  Address delegate;  // receives the sender's voting power
  ORVANE_DECLARE_PAYLOAD_MEMBERS(DelegatePayload);
};

struct SlashEvidencePayload {
  Address offender;
  SlashOffense offense = SlashOffense::DoubleSign;
  std::optional<BlockHeader> header_a;  // the conflicting or offending headers
  std::optional<BlockHeader> header_b;
  ORVANE_DECLARE_PAYLOAD_MEMBERS(SlashEvidencePayload);
};

struct ContractDeployPayload {
  Bytes code;                // the WebAssembly module
  std::optional<Bytes> abi;  // any bytes; not required to be UTF-8
  std::optional<std::string> name;
  Bytes constructor_args;
  Amount value;  // sent to the new contract
  ORVANE_DECLARE_PAYLOAD_MEMBERS(ContractDeployPayload);
};

struct ContractExecPayload {
  Address target;  // the contract called
  std::string function;
  Bytes args;
  Amount value;  // sent with the call
  ORVANE_DECLARE_PAYLOAD_MEMBERS(ContractExecPayload);
};

struct ContractUpgradePayload {
  Address target;
  Bytes code;  // the new module
  std::optional<Bytes> abi;
  Amount value;
  ORVANE_DECLARE_PAYLOAD_MEMBERS(ContractUpgradePayload);
};

// A dividend-vault output spent by a distribution: its transaction id, index and the output.
using VaultUtxo = std::tuple<Hash, std::uint32_t, TxOutput>;

struct DividendPayload {
  std::uint64_t epoch = 0;
  std::vector<VaultUtxo> vault_utxos;
  std::vector<TxOutput> payouts;
  ORVANE_DECLARE_PAYLOAD_MEMBERS(DividendPayload);
};

// A locked-reward output consumed by an unlock: transaction id, output index, base units.
using SpentReward = std::tuple<Hash, std::uint32_t, u128>;

struct RewardUnlockPayload {
  Address address;  // owner of the locked rewards
  u128 amount = 0;  // base units released
  std::vector<SpentReward> spent;
  ORVANE_DECLARE_PAYLOAD_MEMBERS(RewardUnlockPayload);
};

// In the three app-miner payloads, `signature`, `public_key` and `output` are the proof bytes,
// the key and the output of the voucher issuer's VRF evaluation.
struct StepUnlockRequestPayload {
  Address address;
  std::uint64_t steps = 0;
  std::uint64_t day_index = 0;
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> output{};
  Bytes signature;
  ORVANE_DECLARE_PAYLOAD_MEMBERS(StepUnlockRequestPayload);
};

struct ActivityReportPayload {
  Address address;  // the reporter
  ActivityKind kind = ActivityKind::Step;
  std::uint64_t count = 0;  // actions reported
  u128 ap = 0;              // activity points claimed
  std::uint64_t day_index = 0;
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> output{};
  Bytes signature;
  std::string device_id;
  ORVANE_DECLARE_PAYLOAD_MEMBERS(ActivityReportPayload);
};

struct ActivityUnlockPayload {
  Address address;
  u128 amount = 0;    // base units to release
  u128 ap_spend = 0;  // activity points spent
  std::uint64_t day_index = 0;
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> output{};
  Bytes signature;
  ORVANE_DECLARE_PAYLOAD_MEMBERS(ActivityUnlockPayload);
};

#undef ORVANE_DECLARE_PAYLOAD_MEMBERS

}  // namespace orvane::core
