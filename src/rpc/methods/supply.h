// The coin supply at the current height and the built-in protocol addresses.
#pragma once

#include <cstdint>

#include "core/records/amount.h"
#include "rpc/method_table.h"

namespace orvane::rpc {

// What the coinbases of blocks 1 to `height` have paid: the schedule's emission of those heights.
// The genesis block pays no reward, so its share of the schedule was never minted. (Chain rules
// that weigh the supply, such as the proposal quorum, read the schedule itself and stay as they
// are.)
core::u128 paid_emission(std::uint64_t height);

// {"burned", "cap", "circulating", "height", "minted"}: coins as floats, the height as a number.
// Minted is paid_emission of the height; burned, what the spendable-output view lists for the
// burn address.
MethodResult get_supply_info(const RpcState& state, const Params& params);
// {"burn", "dividend", "gas_burn", "team", "treasury"}: their address texts.
MethodResult get_special_addresses(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
