// Activity reports and unlocks of app miners, and the two views of the activity economy. A
// report or unlock carries the wallet's own VRF attestation in its payload and is queued without
// a sender signature; the chain applies points, daily limits and unlock caps when it includes it.
#pragma once

#include <cstdint>

#include "core/records/address.h"
#include "rpc/method_table.h"
#include "rpc/params.h"

namespace orvane::rpc {

inline constexpr std::uint64_t kBlocksPerChainDay = 17'280;
// A report may be dated at most this many chain days before or after the current one.
inline constexpr std::uint64_t kReportDayWindow = 1;
inline constexpr std::size_t kMaxReportDeviceIdBytes = 64;
inline constexpr std::int64_t kDailyGuardCode = -32016;

constexpr std::uint64_t chain_day(std::uint64_t height) { return height / kBlocksPerChainDay; }

// Parameter 0 as the wallet's address: -32602 "Invalid params: expected address" when it is no
// text, "Invalid address: {parser's error}" when it does not parse.
ParamResult<core::Address> wallet_address_param(const Params& params);

// The texts of a hex parameter that does not decode, shared with the steps task.
RpcError err_invalid_signature_hex();
RpcError err_invalid_public_key_hex();
RpcError err_invalid_output_hex();
RpcError err_bad_activity_kind();

MethodResult submit_activity_report(const RpcState& state, const Params& params);
MethodResult submit_activity_unlock(const RpcState& state, const Params& params);
MethodResult get_activity_rate(const RpcState& state, const Params& params);
MethodResult get_activity_points(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
