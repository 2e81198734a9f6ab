// The staking methods: stake and unstake in their raw and request forms, the stake record and
// election views, and the stake root view. Slash evidence and slash records live in slashing.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/address.h"
#include "core/records/transaction.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

inline constexpr std::int64_t kInsufficientStakeBalanceCode = -32010;
inline constexpr std::int64_t kStakeRefusedCode = -32012;
inline constexpr std::int64_t kStakeStillLockedCode = -32013;
inline constexpr std::uint64_t kStakeBlockIntervalSecs = 5;

MethodResult stake(const RpcState& state, const Params& params);
MethodResult unstake(const RpcState& state, const Params& params);
MethodResult get_stake(const RpcState& state, const Params& params);
MethodResult get_stake_election_unit(const RpcState& state, const Params& params);
MethodResult get_election_weight(const RpcState& state, const Params& params);
MethodResult get_stake_root(const RpcState& state, const Params& params);

// "{d}d {h}h" from a day up, "{h}h {m}m" from an hour up, else "{m}m" with at least 1, for
// `blocks` of 5 seconds each (saturating).
std::string format_lock_duration(std::uint64_t blocks);

// The unlock height a stake requested at chain height `height` gives its outputs: the lock counts
// from the earliest block that can include the transaction (height + 1), so the chain's fold,
// which cuts the deposit's lock to what the outputs really carry, keeps the requested lock.
// None when that height would pass the largest block height.
std::optional<std::uint64_t> stake_unlock_height(std::uint64_t height, std::uint64_t lock_blocks);

}  // namespace orvane::rpc
