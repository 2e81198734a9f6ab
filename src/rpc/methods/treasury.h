// The treasury: the outputs paid to the built-in treasury address, and the payout of a passed
// treasury or grant proposal out of them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/records/amount.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

inline constexpr std::int64_t kTreasuryTimeLockCode = -32014;
inline constexpr std::int64_t kTreasuryShortCode = -32015;
// Most treasury outputs one withdrawal spends; "maxWithdrawable" adds up this many of the largest.
inline constexpr std::size_t kTreasuryMaxInputs = 30'000;
// Most outputs orv_getTreasury lists: the last ones of the published list.
inline constexpr std::size_t kTreasuryListLimit = 500;

// The amounts that read as unsigned 128-bit decimals ("+" allowed), in list order; others are skipped.
std::vector<core::u128> parse_decimal_amounts(std::span<const RpcUtxo> utxos);

// No params: {"balance", "maxWithdrawable", "treasury", "utxoCount", "utxos"}.
MethodResult get_treasury(const RpcState& state, const Params& params);
// [proposal id, executor address]: queues the unsigned withdrawal that pays a passed proposal.
MethodResult submit_withdraw(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
