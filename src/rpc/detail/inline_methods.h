// The methods the dispatcher answers itself: views of the published state, the raw and JSON
// transaction submissions, the two switched-off methods, and three lookups.
#pragma once

#include "rpc/method_table.h"

namespace orvane::rpc::detail {

MethodResult get_balance(const RpcState& state, const Params& params);
MethodResult get_block_number(const RpcState& state, const Params& params);
MethodResult get_network_status(const RpcState& state, const Params& params);
MethodResult get_peers(const RpcState& state, const Params& params);
MethodResult get_validators(const RpcState& state, const Params& params);
MethodResult get_proposals(const RpcState& state, const Params& params);
MethodResult get_proposal(const RpcState& state, const Params& params);
MethodResult get_balance_ranking(const RpcState& state, const Params& params);
MethodResult get_ve_info(const RpcState& state, const Params& params);

MethodResult send_raw_transaction(const RpcState& state, const Params& params);
MethodResult send_transaction_json(const RpcState& state, const Params& params);
MethodResult switched_off(const RpcState& state, const Params& params);

MethodResult get_transaction_by_hash(const RpcState& state, const Params& params);
MethodResult get_contract_storage(const RpcState& state, const Params& params);
MethodResult get_activity_unlock_cost(const RpcState& state, const Params& params);

}  // namespace orvane::rpc::detail
