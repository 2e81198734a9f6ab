// The coin supply at the current height and the built-in protocol addresses.
#pragma once

#include "rpc/method_table.h"

namespace orvane::rpc {

// {"burned", "cap", "circulating", "height", "minted"}: coins as floats, the height as a number.
// Minted is the schedule's emission up to the height; burned, what the spendable-output view
// lists for the burn address.
MethodResult get_supply_info(const RpcState& state, const Params& params);
// {"burn", "dividend", "gas_burn", "team", "treasury"}: their address texts.
MethodResult get_special_addresses(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
