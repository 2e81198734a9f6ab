// The app-miner bindings and the steps-voucher day guards that the RPC methods keep in the RPC
// state, carried across restarts in the store's `chain_state` tree.
#pragma once

#include <cstdint>
#include <string_view>

#include "node/runtime/node_runtime.h"
#include "rpc/methods/steps.h"

namespace orvane::node {

inline constexpr std::string_view kDeviceMinersKey = "device_miners";
inline constexpr std::string_view kActiveMinersKey = "active_miners";
// The registrations the reward pays (RpcState::backed_miners); a store written before it was kept
// has none, so its registrations are paid again only once made anew through the token.
inline constexpr std::string_view kBackedMinersKey = "backed_miners";
inline constexpr std::string_view kStepsSubmitDaysKey = "steps_submit_days";
inline constexpr std::string_view kStepsSubmitDeviceDaysKey = "steps_submit_device_days";

// The calendar day in UTC+8 that the steps methods count redemptions by: theirs, so the stored
// guards prune by the same day the methods stamp.
using rpc::day_index_utc8;

// Writes `device_miners`, `active_miners` and `backed_miners` as they stand; a failed write skips
// that key and is noted as the runtime's store failure. Nothing without a store.
void persist_miner_bindings(NodeRuntime& runtime);
// Writes the two day guards, keeping only the entries of today and the two days before (by the
// runtime's clock); the RPC state keeps all of its entries. A failed write is noted as the
// runtime's store failure. Nothing without a store.
void persist_steps_day_guards(NodeRuntime& runtime);
// The start-up side: each of the five keys that is present, not an empty map and decodes
// replaces its map in the RPC state. Of more registrations than the node keeps
// (rpc::kMaxLiveAppMiners), as a store written before that cap may hold, the latest are kept.
// Nothing without a store or RPC state.
void restore_miner_bindings(const NodeRuntime& runtime);

}  // namespace orvane::node
