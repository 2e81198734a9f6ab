// Step vouchers: the node signs a capped step count for a wallet and the current UTC+8 day with the
// key of its own validator address (its header-signing secret), and redeems such a voucher once
// per wallet and once per device and day by queueing an unsigned step-unlock request. A voucher
// of any other key would credit steps on nobody's authority, so a node without that secret issues
// none.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/crypto/keys.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

inline constexpr std::uint64_t STEPS_MIN = 10;
inline constexpr std::uint64_t STEPS_DAILY_CAP = 25'000;
inline constexpr std::uint64_t kStepsDayOffsetSecs = 28'800;
inline constexpr std::uint64_t kStepsDayLengthSecs = 86'400;
inline constexpr std::size_t kMaxStepsDeviceIdBytes = 64;
// The chain_state entry in which older nodes kept the seed of a signer key of their own. It is
// left as it is and no longer signs anything.
inline constexpr std::string_view kStepsSignerSeedKey = "steps_signer_seed";
inline constexpr std::int64_t kNoVoucherSignerCode = -32000;

inline constexpr std::int64_t kWalletDayUsedCode = -32010;
inline constexpr std::int64_t kTooFewStepsCode = -32011;
inline constexpr std::int64_t kTooManyStepsCode = -32012;
inline constexpr std::int64_t kVoucherExpiredCode = -32013;
inline constexpr std::int64_t kVoucherInvalidCode = -32014;

// Whole days since 1970 counted at UTC+8.
constexpr std::uint64_t day_index_utc8(std::uint64_t unix_seconds) {
  return static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(unix_seconds) + kStepsDayOffsetSecs) / kStepsDayLengthSecs);
}

RpcError err_expected_day_index();
RpcError err_expected_signature();

// The signer key pair the node published at start-up: its validator key. Without one, -32000
// "{method}: this node signs no step vouchers: it runs without the header-signing secret of its
// validator address (--node-secret-file)".
std::expected<core::Keypair, RpcError> steps_signer_keypair(const RpcState& state,
                                                            std::string_view method);

MethodResult request_steps_voucher(const RpcState& state, const Params& params);
MethodResult submit_steps_task(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
