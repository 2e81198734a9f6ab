// The contract transaction builders and the contract views. A builder pays for its transaction
// out of the sender's listed outputs: the value plus the whole gas allowance, so that the
// transaction always has inputs to prove the sender's coins and the gas reserve comes back as
// change.
#include "rpc/methods/contracts.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/records/contract.h"
#include "rpc/log.h"
#include "rpc/methods/contract_params.h"
#include "rpc/methods/signing.h"
#include "rpc/params.h"
#include "rpc/record_views.h"
#include "vm/sandbox.h"
#include "wasm/decoder.h"
#include "wasm/module.h"
#include "wasm/text/wat.h"

namespace orvane::rpc {
namespace {

using namespace contract_params;

constexpr std::int64_t kInsufficientBalanceCode = -32010;

// "code": every leading "0x" removed, hex, at most 131,072 bytes, a module the VM
// compiles.
ParamResult<core::Bytes> read_contract_code(const RpcState& state, const nlohmann::json& request) {
  const nlohmann::json* code = member(request, "code");
  if (!code || !code->is_string())
    return refusal(kInvalidParamsCode, "missing code (hex-encoded wasm bytecode)");
  // Unreadable hex and oversized code answer with kInvalidParamsCode; bytes that decode but form
  // no usable module answer with kRuleRefusalCode. The size limit is applied before the VM is
  // given anything to compile.
  auto bytes = parse_contract_code_hex(code->get_ref<const std::string&>());
  if (!bytes) return std::unexpected(bytes.error());
  // The engine reads bytes without the binary magic as text, and there an empty module is
  // well formed; no contract can be deployed from nothing, so empty code is refused here.
  if (bytes->empty()) return refusal(kRuleRefusalCode, "invalid wasm bytecode: empty code");
  if (auto valid = vm::validate_module(*state.contract_vm, *bytes); !valid) {
    return refusal(kRuleRefusalCode, "invalid wasm bytecode: " + valid.error().text);
  }
  return std::move(*bytes);
}

// The run a block gives a deployment fails when the module has no "deploy" export of a type
// the VM runs as an entry, () -> i32 or () -> (); the transaction would still be mined and its
// gas charged, for a contract that never comes to be. The refusal is the run's own words.
std::optional<RpcError> lacks_deploy_entry(core::ByteSpan code) {
  // Every refusal here starts with the same words as those of read_contract_code, so a caller sees
  // one kind of message whether the module fails to compile or lacks its entry.
  const auto refused = [](const std::string& why) {
    return RpcError{kRuleRefusalCode, "invalid wasm bytecode: " + why};
  };
  // The compiled form keeps no function types, so the module is decoded again here; it is
  // known to compile, and it is at most MAX_CONTRACT_CODE_SIZE bytes.
  static constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
  // The length is tested first because std::equal would read past the end of a span shorter than
  // the four magic bytes. Code without the magic is taken as the text format, just as the engine
  // takes it.
  const bool binary = code.size() >= 4 && std::equal(kMagic, kMagic + 4, code.begin());
  std::vector<std::uint8_t> converted;
  if (!binary) {
    auto translated = wasm::wat_to_binary(
        std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
    if (!translated) return refused(translated.error().message);
    converted = std::move(*translated);
    // `code` is only a view, so from here it points into `converted`. That vector is declared
    // outside this block because the bytes must still exist when decode_module reads them below.
    code = converted;
  }
  const auto module = wasm::decode_module(code);
  if (!module) return refused(module.error().message);
  // Finds the signature behind a function index. Imported functions take the first indices and the
  // module's own functions follow. With 2 imported and 3 own functions, index 1 is the second
  // import, index 3 is functions[1], and index 5 gives 5 - 2 = 3, which is out of range and yields
  // nullptr. The pointer returned refers into `module` and is valid only as long as it lives.
  const auto type_of = [&](std::uint32_t index) -> const wasm::FuncType* {
    std::optional<std::uint32_t> type;
    if (index < module->imported_functions()) {
      std::uint32_t seen = 0;
      for (const wasm::Import& import : module->imports) {
        // Imported memories, tables and globals have index spaces of their own, so they are passed
        // over without being counted. For the imports memory, f, g, function index 1 is g.
        if (import.kind != wasm::ExternKind::Func) continue;
        if (seen++ == index) type = import.func_type;
      }
    } else if (index - module->imported_functions() < module->functions.size()) {
      type = module->functions[index - module->imported_functions()].type_index;
    }
    // The type index comes from the module as well, so it is checked against the type list before
    // it is used.
    return type && *type < module->types.size() ? &module->types[*type] : nullptr;
  };
  const wasm::FuncType status_entry{{}, {wasm::ValType::I32}};
  const wasm::FuncType plain_entry{};
  for (const wasm::Export& entry : module->exports) {
    // An export of another kind may also be named "deploy", for example a memory; its index does
    // not count functions and must not reach type_of.
    if (entry.name != "deploy" || entry.kind != wasm::ExternKind::Func) continue;
    const wasm::FuncType* type = type_of(entry.index);
    if (type && (*type == status_entry || *type == plain_entry)) return std::nullopt;
  }
  return refused("contract exports no `deploy` with signature () -> i32 or () -> ()");
}

// Whatever the amount reader refuses, absence included, counts as 0.
core::u128 value_or_zero(const nlohmann::json& request) {
  return parse_amount_param(member(request, "value")).value_or(0);
}

// Empty bytes become an absent ABI, so the deployment and upgrade payloads built here never hold
// an ABI of length zero.
std::optional<core::Bytes> abi_or_none(core::Bytes abi) {
  if (abi.empty()) return std::nullopt;
  return abi;
}

// A limit of 100,000 at price 5 reserves 500,000. A product too large for 128 bits stays at the
// maximum; wrapping would give a small target that a poor sender could meet.
core::u128 gas_allowance(const GasParams& gas) {
  return core::saturating_mul(gas.gas_limit, gas.gas_price);
}

// The transaction of `kind` from `from`, funded by `funding`: the value output to `payee` when
// the value is not 0, then the change back to the sender.
ParamResult<core::Transaction> build_funded(core::TransactionType kind, const core::Address& from,
                                            const GasParams& gas, const FundingInputs& funding,
                                            const core::Address& payee, core::u128 value) {
  // Expects `funding.sum` to be at least `value`, which holds because each builder collects for
  // the value plus the gas allowance. With value 30, allowance 500 and inputs worth 600, the
  // outputs are 30 to the payee and 570 to the sender. The allowance is not set apart in the
  // outputs; it is part of that 570.
  core::Transaction tx = core::Transaction::make(core::system_clock()).with_type(std::move(kind));
  tx.sender = from;
  tx.gas_limit = gas.gas_limit;
  tx.gas_price = gas.gas_price;
  tx.inputs = funding.inputs;
  if (value != 0) tx.outputs.push_back(core::TxOutput{payee, core::Amount{value}, {}});
  // The strict comparison avoids a change output of 0 when the inputs match the value exactly, and
  // it also keeps the unsigned subtraction from wrapping.
  if (funding.sum > value)
    tx.outputs.push_back(core::TxOutput{from, core::Amount{funding.sum - value}, {}});
  // The checks run on the finished transaction, before any builder passes it on for signing, so a
  // sender is not asked to sign one that breaks these rules.
  if (auto valid = tx.validate(); !valid)
    return refusal(kRuleRefusalCode, "validate_basic: " + valid.error().to_string());
  return tx;
}

// The map is keyed by address text, so `address` must be the output of Address::to_string and not
// the text the caller sent.
bool has_contract(const RpcState& state, const std::string& address) {
  return state.contract_metas->read(
      [&](const TextMap<core::ContractMeta>& metas) { return metas.contains(address); });
}

MethodResult with_keys(MethodResult answer,
                       std::initializer_list<std::pair<const char*, nlohmann::json>> keys) {
  // An error passes through untouched. On success the answer must be a JSON object, since values
  // are set by key, and a key that is already there is overwritten.
  if (!answer) return answer;
  for (const auto& [key, value] : keys) (*answer)[key] = value;
  return answer;
}

}  // namespace

// Takes outputs in list order without looking for a better fit. For a target of 500 and outputs of
// 300, 250 and 100 it takes the first two, 550 in all, and leaves the third; the surplus of 50
// returns through the change in build_funded.
std::expected<FundingInputs, RpcError> collect_funding_inputs(const RpcState& state,
                                                              const core::Address& address,
                                                              core::u128 target) {
  FundingInputs funding;
  // Nothing to pay needs no inputs. A builder gets here with a value of 0 and a gas allowance of
  // 0, and its transaction then has neither inputs nor change.
  if (target == 0) return funding;
  const std::string key = address.to_string();
  const std::vector<RpcUtxo> listed = listed_outputs(state.spendable_utxos, key);
  for (const RpcUtxo& utxo : listed) {
    // Tested before an output is parsed, so a malformed entry after the point where the target is
    // reached does not fail the request.
    if (funding.sum >= target) return funding;
    const auto amount = parse_u128_plus(utxo.amount);
    // The outputs come from the node's own list and not from the request, so text that does not
    // parse is reported as an internal error and not as bad parameters.
    if (!amount) return refusal(kInternalErrorCode, "bad utxo amount");
    const auto hash = core::parse_hash_hex(utxo.tx_hash);
    if (!hash) return refusal(kInternalErrorCode, "bad utxo hash: " + hash.error().to_string());
    funding.inputs.push_back(core::TxInput{*hash, utxo.output_index, {}});
    funding.sum = core::saturating_add(funding.sum, *amount);
  }
  // The test in the loop runs only ahead of a further output. When the last listed output is the
  // one that reaches the target, this line is what accepts it.
  if (funding.sum >= target) return funding;
  return refusal(kInsufficientBalanceCode,
                 fmt::format("insufficient balance: have {} raw, need {} raw",
                             core::u128_to_decimal(funding.sum), core::u128_to_decimal(target)));
}

MethodResult deploy_contract(const RpcState& state, const Params& params) {
  if (params.empty() || !params[0].is_object()) {
    return refusal(kInvalidParamsCode, "Invalid params: expected JSON object { from, code, ... }");
  }
  const nlohmann::json& request = params[0];
  const auto from = parse_address_param(member(request, "from"));
  if (!from) return std::unexpected(from.error());
  auto code = read_contract_code(state, request);
  if (!code) return std::unexpected(code.error());
  // Has to follow read_contract_code, since it relies on the module being known to compile and on
  // its size being limited. It only views the bytes, so the code can still be moved into the
  // payload later.
  if (auto refused = lacks_deploy_entry(*code)) return std::unexpected(std::move(*refused));
  auto abi = parse_hex_param(member(request, "abi"), "abi");
  if (!abi) return std::unexpected(abi.error());
  // The name is optional and is not checked: a missing one, or one that is not a string, leaves
  // the payload without a name and does not refuse the request.
  const nlohmann::json* name = member(request, "name");
  auto constructor_args = parse_hex_param(member(request, "constructorArgs"), "constructorArgs");
  if (!constructor_args) return std::unexpected(constructor_args.error());
  const core::u128 value = value_or_zero(request);
  // The chain names a new contract after the count of contracts when the deployment is applied,
  // which the deployments ahead of it in its block (and in the blocks before it) decide; the
  // address here is only the one it gets if none comes first. Coins paid to a guess would reach
  // an address without a contract, so a deployment carries no value: it is sent with a call to
  // the contract once its address is known.
  if (value != 0) {
    return refusal(kInvalidParamsCode,
                   "value must be 0 for a deployment: its contract address is known only once its "
                   "block is applied; send the value with a call to the deployed contract");
  }
  const auto gas = parse_gas_params(request);
  if (!gas) return std::unexpected(gas.error());

  // The count is read and not reserved. With 7 contracts on record the nonce is 7, and two
  // deployments by one sender built before either is applied are told the same nonce and address.
  const std::uint64_t nonce = state.contract_metas->read(
      [](const TextMap<core::ContractMeta>& metas) { return std::uint64_t{metas.size()}; });
  const core::Address contract = core::derive_contract_address(*from, nonce);
  // The value is 0 by now, so the target is the gas allowance alone.
  const auto funding =
      collect_funding_inputs(state, *from, core::saturating_add(value, gas_allowance(*gas)));
  if (!funding) return std::unexpected(funding.error());

  core::ContractDeployPayload payload;
  payload.code = std::move(*code);
  payload.abi = abi_or_none(std::move(*abi));
  if (name && name->is_string()) payload.name = name->get<std::string>();
  payload.constructor_args = std::move(*constructor_args);
  payload.value = core::Amount{value};
  // `contract` is passed as the payee, but no output is made for it because the value is 0; all
  // the collected coins go back to the sender as change.
  auto tx = build_funded(core::TransactionType::ContractDeployment{std::move(payload)}, *from, *gas,
                         *funding, contract, value);
  if (!tx) return std::unexpected(tx.error());
  auto answer = with_keys(submit_signed_transaction(state, *tx, params),
                          {{"txType", "ContractDeployment"},
                           {"contractAddress", contract.to_string()},
                           {"nonce", nonce}});
  if (answer) {
    rpc_log()->info(
        "[CONTRACT] deploy tx built for two-phase signing: nonce={} contract={} value_raw={}",
        nonce, contract.to_string(), core::u128_to_decimal(value));
  }
  return answer;
}

MethodResult upgrade_contract(const RpcState& state, const Params& params) {
  if (params.empty() || !params[0].is_object()) {
    return refusal(kInvalidParamsCode,
                   "Invalid params: expected JSON object { from, target, code, ... }");
  }
  const nlohmann::json& request = params[0];
  const auto from = parse_address_param(member(request, "from"));
  if (!from) return std::unexpected(from.error());
  const auto target = parse_address_param(member(request, "target"));
  if (!target) return std::unexpected(target.error());
  const std::string target_text = target->to_string();
  // The owner is copied out, so nothing refers into the map once the read has ended. An empty
  // result means that no contract has this address.
  const auto owner = state.contract_metas->read([&](const TextMap<core::ContractMeta>& metas) {
    const auto found = metas.find(target_text);
    return found == metas.end() ? std::optional<core::Address>{} : found->second.owner;
  });
  if (!owner)
    return refusal(kNodeRefusalCode, fmt::format("contract {} not found on chain", target_text));
  // Ownership is compared before the code is decoded and compiled, so a request that names the
  // wrong sender ends after a map lookup.
  if (*owner != *from) {
    return refusal(kNodeRefusalCode, "not contract owner: upgrade must be signed by the deployer " +
                                         owner->to_string());
  }
  // The `deploy` export that deploy_contract asks for is not required here; the new code only has
  // to be a module the VM compiles.
  auto code = read_contract_code(state, request);
  if (!code) return std::unexpected(code.error());
  auto abi = parse_hex_param(member(request, "abi"), "abi");
  if (!abi) return std::unexpected(abi.error());
  const core::u128 value = value_or_zero(request);
  const auto gas = parse_gas_params(request);
  if (!gas) return std::unexpected(gas.error());
  // Value and gas are funded together: a value of 40 with an allowance of 500 needs outputs worth
  // 540. The saturating sum keeps a huge value from wrapping to a small target.
  const auto funding =
      collect_funding_inputs(state, *from, core::saturating_add(value, gas_allowance(*gas)));
  if (!funding) return std::unexpected(funding.error());

  core::ContractUpgradePayload payload;
  payload.target = *target;
  payload.code = std::move(*code);
  payload.abi = abi_or_none(std::move(*abi));
  payload.value = core::Amount{value};
  // The contract already exists at `*target`, so its address is certain and a value can be paid to
  // it, which a deployment cannot do.
  auto tx = build_funded(core::TransactionType::ContractUpgrade{std::move(payload)}, *from, *gas,
                         *funding, *target, value);
  if (!tx) return std::unexpected(tx.error());
  return with_keys(submit_signed_transaction(state, *tx, params),
                   {{"txType", "ContractUpgrade"}, {"contractAddress", target_text}});
}

MethodResult build_contract_call(const RpcState& state, const Params& params) {
  if (params.empty() || !params[0].is_object()) {
    return refusal(kInvalidParamsCode, "Invalid params: expected JSON object { from, to, ... }");
  }
  const nlohmann::json& request = params[0];
  const auto from = parse_address_param(member(request, "from"));
  if (!from) return std::unexpected(from.error());
  const auto to = parse_address_param(member(request, "to"));
  if (!to) return std::unexpected(to.error());
  const std::string to_text = to->to_string();
  // Checked before funding, so coins are not gathered for an address that has no contract on
  // record.
  if (!has_contract(state, to_text))
    return refusal(kNodeRefusalCode, fmt::format("contract {} not found on chain", to_text));
  const nlohmann::json* function = member(request, "function");
  auto args = parse_hex_param(member(request, "args"), "args");
  if (!args) return std::unexpected(args.error());
  const core::u128 value = value_or_zero(request);
  const auto gas = parse_gas_params(request);
  if (!gas) return std::unexpected(gas.error());
  const auto funding =
      collect_funding_inputs(state, *from, core::saturating_add(value, gas_allowance(*gas)));
  if (!funding) return std::unexpected(funding.error());

  core::ContractExecPayload payload;
  payload.target = *to;
  // A function name that is missing or not a string becomes "call". An empty string is still a
  // string and is kept as it was given.
  payload.function =
      function && function->is_string() ? function->get<std::string>() : std::string("call");
  payload.args = std::move(*args);
  payload.value = core::Amount{value};
  auto tx = build_funded(core::TransactionType::ContractExecution{std::move(payload)}, *from, *gas,
                         *funding, *to, value);
  if (!tx) return std::unexpected(tx.error());
  auto answer = with_keys(submit_signed_transaction(state, *tx, params),
                          {{"txType", "ContractExecution"}, {"to", to_text}});
  if (answer) {
    rpc_log()->info("[CONTRACT] call tx built for two-phase signing: to={} value_raw={}", to_text,
                    core::u128_to_decimal(value));
  }
  return answer;
}

namespace {

// The canonical text of params[0] as a contract address.
ParamResult<std::string> contract_address_param(const Params& params) {
  const std::string* text = param_text(params, 0);
  if (!text) return refusal(kInvalidParamsCode, "Invalid params: expected contract address");
  // Parsing and printing again gives the one spelling that the contract maps use as their key, and
  // the same text appears in the answer.
  const auto address = core::Address::from_str(*text);
  if (!address)
    return refusal(kInvalidParamsCode, "Invalid contract address: " + address.error().to_string());
  return address->to_string();
}

}  // namespace

MethodResult get_contract_code(const RpcState& state, const Params& params) {
  const auto address = contract_address_param(params);
  if (!address) return std::unexpected(address.error());
  // The whole record, code included, is copied out, so the hex and the JSON are made after the
  // read has ended.
  auto meta = state.contract_metas->read([&](const TextMap<core::ContractMeta>& metas) {
    const auto found = metas.find(*address);
    return found == metas.end() ? std::optional<core::ContractMeta>{} : found->second;
  });
  if (!meta) return refusal(kNodeRefusalCode, fmt::format("contract {} not found", *address));
  // The deposit is written as decimal text because a 128-bit amount does not fit a JSON integer;
  // `codeLength` counts bytes, half the number of hex digits.
  return nlohmann::json{{"abi", hex_string(meta->abi)},
                        {"address", *address},
                        {"code", hex_string(meta->code)},
                        {"codeHash", meta->code_hash.to_string()},
                        {"codeLength", meta->code.size()},
                        {"createdHeight", meta->created_height},
                        {"deposit", core::u128_to_decimal(meta->deposit.value)},
                        {"nonce", meta->nonce},
                        {"owner", meta->owner.to_string()},
                        {"storageRoot", meta->storage_root.to_string()}};
}

MethodResult get_contract_logs(const RpcState& state, const Params& params) {
  const auto address = contract_address_param(params);
  if (!address) return std::unexpected(address.error());
  // An address without an entry gives an empty list and a count of 0, not the refusal that
  // get_contract_code gives, so this answer does not show whether a contract exists.
  const std::vector<core::ContractLog> logs =
      state.contract_logs->read([&](const TextMap<std::vector<core::ContractLog>>& view) {
        const auto found = view.find(*address);
        return found == view.end() ? std::vector<core::ContractLog>{} : found->second;
      });
  return nlohmann::json{
      {"address", *address}, {"count", logs.size()}, {"logs", contract_log_to_json(logs)}};
}

}  // namespace orvane::rpc
