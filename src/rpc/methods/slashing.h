// Slash evidence (raw and request forms) and the slashing history the staking vault keeps.
#pragma once

#include "rpc/method_table.h"

namespace orvane::rpc {

MethodResult submit_slash_evidence(const RpcState& state, const Params& params);
MethodResult get_slash_records(const RpcState& state, const Params& params);

}  // namespace orvane::rpc
