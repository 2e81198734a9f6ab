// Drives the dispatcher with arbitrary method names and parameters on a state holding every kind
// of view the dispatcher's own methods read, and the snapshot endpoints with arbitrary request
// lines. Every call must end in a response with the request's id and exactly one of result and
// error, written out as JSON; nothing may throw, crash, or grow a queue past its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/address.h"
#include "core/records/contract.h"
#include "rpc/dispatch.h"
#include "rpc/method_table.h"
#include "rpc/rpc_state.h"
#include "rpc/snapshot_endpoint.h"

namespace {

using namespace orvane;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string account_text(std::uint8_t fill) {
  core::AddressPayload payload{};
  payload.fill(fill);
  return core::Address::account_from_payload(payload).to_string();
}

const rpc::RpcState& fixture_state() {
  static const rpc::RpcState state = [] {
    rpc::RpcState s;
    s.set_chain_height(30);
    s.balances->set({{account_text(1), "12.50"}, {account_text(2), "3.00"}, {"junk", "x"}});
    s.locked_balances->set({{account_text(1), "1.00"}});
    s.spendable_utxos->set({{account_text(1), {rpc::RpcUtxo{std::string(64, 'a'), 0, "1000"}}}});
    network::NetworkStatus status;
    status.known_peers = {"10.0.0.1:30333", "h:9", "h:x", "nocolon", ":"};
    s.set_network_status(status);
    s.set_validators({{account_text(1), 10}});
    s.set_banned_validators({{account_text(1), 100}});
    s.set_proposals_json({nlohmann::json{{"proposalId", std::string(64, 'a')}}, nlohmann::json(5)});
    governance::StakingVault vault;
    core::AddressPayload payload{};
    payload.fill(1);
    (void)vault.add_stake(core::Address::account_from_payload(payload), 1'000'000, 100, 1);
    s.set_staking_vault(vault);
    core::AddressPayload contract{};
    contract.fill(4);
    const std::string contract_text = core::Address::new_contract(contract, 0).to_string();
    s.contract_storage->set({{contract_text, {{{1}, {2}}}}});
    // A contract the dry runs and builders find: "call" loops for as long as its first input
    // byte says, so the fuzzer reaches gas exhaustion as well as a clean return.
    const std::string module = R"((module (import "env" "input_read" (func $in (param i32) (result i32)))
      (memory (export "memory") 1)
      (func (export "call") (result i32) (local $n i32)
        (drop (call $in (i32.const 0)))
        (local.set $n (i32.load8_u (i32.const 0)))
        (block (loop (br_if 1 (i32.eqz (local.get $n)))
          (local.set $n (i32.sub (local.get $n) (i32.const 1))) (br 0)))
        (i32.const 0))))";
    core::ContractMeta meta;
    meta.code = core::Bytes(module.begin(), module.end());
    s.contract_metas->set({{contract_text, meta}});
    s.contract_balances->set({{contract_text, 5}});
    s.activity_stats->set(nlohmann::json{{"holders", 150}, {"rate", "odd"}});
    s.activity_points->set({{account_text(1), "500"}});
    s.snapshot_cache->set(rpc::CachedSnapshot{core::Bytes(3000, 7), 9, {}});
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const rpc::RpcState& state = fixture_state();
  if (input.empty()) return 0;

  // First byte: below 0xC0 picks a served name, otherwise the name is the input up to the first
  // newline; the rest are the parameters as JSON text (anything else becomes one text parameter).
  const auto table = rpc::method_table();
  std::string_view rest = input.substr(1);
  rpc::RpcRequest request;
  const auto selector = static_cast<unsigned char>(input[0]);
  if (selector < 0xC0) {
    request.method = std::string(table[selector % table.size()].name);
  } else {
    const auto newline = rest.find('\n');
    request.method = std::string(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  const auto params = nlohmann::json::parse(rest, nullptr, false);
  if (params.is_array()) {
    request.params = params.get<std::vector<nlohmann::json>>();
  } else {
    request.params = {nlohmann::json(std::string(rest))};
  }
  request.id = size;

  try {
    const rpc::RpcResponse response = rpc::dispatch_rpc_method(state, request);
    check(response.id == request.id);
    check(response.result.has_value() != response.error.has_value());
    if (response.error) {
      const auto code = response.error->code;
      check(code == -32601 || code == -32602 || code == -32001 || code == -32000 || code == -32015 ||
            code == -32010 || code == -32603);
    }
    // Invalid UTF-8 only ever comes back inside an echoed text, which empties the JSON text.
    const std::string text = response.to_json_text();
    if (!text.empty()) check(!nlohmann::json::parse(text, nullptr, false).is_discarded());
  } catch (...) {
    std::abort();
  }
  check(state.pending_transactions->size() <= rpc::kPendingTxMaxCount);
  state.take_pending_transactions();

  const std::string answer = rpc::serve_snapshot_get("GET " + std::string(rest), state);
  check(answer.starts_with("HTTP/1.1 200 OK\r\n") || answer == rpc::kNotFound);
  return 0;
}
