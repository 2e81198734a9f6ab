// An address's spendable outputs and its locked block reward, straight from the per-address
// views the runtime rebuilds after every change of the chain.
#pragma once

#include "rpc/method_table.h"

namespace orvane::rpc {

// [address text]: {"address": the text as given, "utxos": [{"amount", "output_index",
// "tx_hash"}]}. The text is a view key, matched byte for byte and never parsed.
MethodResult get_utxos(const RpcState& state, const Params& params);
// [address text], optional: {"address": the text or "unknown", "lockedBalance": the published
// text, or "0" for an address without one}. Never fails.
MethodResult get_locked_balance(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
