// App-miner registration and the app miner's status call. A phone registers a wallet address as
// an app miner, optionally bound to its device, and calls the status method as a heartbeat that
// keeps the registration and the binding from going stale. Registrations live only in the
// RPC state's maps; the runtime saves and restores them. A registration shares in the block
// reward only when it came through an endpoint that asks for the operator's token (see
// RpcState::backed_miners).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/address.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

inline constexpr std::int64_t kMiningSignatureCode = -32002;
// A registration refused for the client's rate or the node's cap on registrations.
inline constexpr std::int64_t kMiningRegistrationRefusedCode = -32003;
// Registrations one client source (an IPv4 address, an IPv6 /64) may make in one window; a
// call in-process, outside any connection, counts under one source of its own.
inline constexpr std::uint64_t kRegistrationsPerSource = 16;
inline constexpr std::uint64_t kRegistrationWindowSecs = 3'600;
// Sources whose window is remembered at once; when all are in their window, a new source waits.
inline constexpr std::size_t kMaxRegistrationSources = 4'096;
// Live registrations the node keeps; past it a new wallet is refused until one stops or goes
// stale. Registrations are saved and restored whole, so this bounds the store's copy too.
inline constexpr std::size_t kMaxLiveAppMiners = 1'024;
// A device id is at most this long; the activity reports of the same device carry the same cap.
inline constexpr std::size_t kMaxMiningDeviceIdBytes = 64;
// Read by the daemon at start-up (RpcState::unsigned_mining_calls); the refusal names it.
inline constexpr std::string_view kMiningRequireSigVar = "ORVANE_MINING_REQUIRE_SIG";
// Whether that variable's value (none: unset) lets registration go without the wallet's
// signature: only the exact text "0" does.
bool unsigned_mining_calls_from(std::optional<std::string_view> require_sig);

// "orvane-start-mining-v1|{address}|{device id}" and its stop twin, the texts a wallet signs with
// its own key; the address is the canonical text, the device id as sent (empty when none).
std::string start_mining_message(const core::Address& address, std::string_view device_id);
std::string stop_mining_message(const core::Address& address, std::string_view device_id);

MethodResult start_mining(const RpcState& state, const Params& params);
MethodResult stop_mining(const RpcState& state, const Params& params);
MethodResult get_mining_info(const RpcState& state, const Params& params);

// The reward of the block after `height`, in coins with two decimals (rounded half up).
std::string next_block_reward_text(std::uint64_t height);

}  // namespace orvane::rpc
