// The contract methods: the three transaction builders (deployment, upgrade, call) finished by
// two-phase signing, the two dry runs (query and gas estimate) on a private copy of the contract
// views, and the two views of one contract's record and logs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/records/transaction.h"
#include "rpc/method_table.h"
#include "rpc/methods/dry_run_limits.h"
#include "vm/outcome.h"

namespace orvane::rpc {

MethodResult deploy_contract(const RpcState& state, const Params& params);
MethodResult upgrade_contract(const RpcState& state, const Params& params);
MethodResult build_contract_call(const RpcState& state, const Params& params);
MethodResult query_contract(const RpcState& state, const Params& params);
MethodResult estimate_gas(const RpcState& state, const Params& params);
MethodResult get_contract_code(const RpcState& state, const Params& params);
MethodResult get_contract_logs(const RpcState& state, const Params& params);

struct FundingInputs {
  std::vector<core::TxInput> inputs;
  core::u128 sum = 0;
};
// The address's listed spendable outputs in list order, the shortest prefix that reaches
// `target`; -32010 "insufficient balance: have {} raw, need {} raw" when all of them fall short.
std::expected<FundingInputs, RpcError> collect_funding_inputs(const RpcState& state,
                                                              const core::Address& address,
                                                              core::u128 target);

// {"error", "errorCode", "gasUsed", "success", "suggestedGasLimit"}: the gas used plus a fifth,
// at least 1 and at most a transaction's 20,000,000.
nlohmann::json gas_estimate_response(const vm::ExecutionOutcome& outcome);

// The context a dry run starts from: the published tip and height, no transaction, the current
// second, at most kDryRunGasCap of `gas_limit`, and a should_stop that turns true once
// kDryRunTimeLimit has passed on `clock`.
vm::CallContext dry_run_context(const RpcState& state, std::uint64_t gas_limit,
                                const SteadyClock& clock);

}  // namespace orvane::rpc
