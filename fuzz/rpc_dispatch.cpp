// Drives the dispatcher with arbitrary method names and parameters on a state holding every kind
// of view the methods read, a chain database with a few blocks (one of them not a block at all)
// among them, and the snapshot endpoints with arbitrary request lines. Every call must end in a response with the request's id and exactly one of result and
// error, written out as JSON; nothing may throw, crash, or grow a queue past its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "core/records/address.h"
#include "core/records/block.h"
#include "core/codec/hex.h"
#include "governance/governance_ledger.h"
#include "governance/supply.h"
#include "storage/block_reads.h"
#include "storage/storage.h"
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

// A store in a fresh temporary directory holding the genesis block, a few blocks with a coinbase
// and a transfer each, and bytes that are no block. It lives as long as the process.
std::optional<storage::Storage> open_fixture_store() {
  std::string dir = (std::filesystem::temp_directory_path() / "orvane-fuzz-rpc-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return std::nullopt;
  auto opened = storage::open_storage(storage::StorageConfig{dir + "/db", 8});
  if (!opened) return std::nullopt;
  core::AddressPayload payload{};
  payload.fill(1);
  const core::Address miner = core::Address::account_from_payload(payload);
  core::Block block = core::Block::genesis();
  (void)opened->tree_insert(storage::kBlocksTree, storage::height_key(0), block.to_bytes());
  for (std::uint64_t height = 1; height <= 30; height += 7) {
    block.header.parent_hash = block.header.hash();
    block.header.height = height;
    core::Transaction coinbase;
    coinbase.tx_type = core::TransactionType::Coinbase{};
    coinbase.timestamp = 1'700'000'000 + height;
    coinbase.outputs.push_back({miner, core::Amount{1'000'000}, {}});
    core::Transaction transfer = coinbase;
    transfer.tx_type = core::TransactionType{};
    transfer.sender = miner;
    transfer.outputs.push_back({core::gas_burn_address(), core::Amount{3}, {}});
    block.transactions = {coinbase, transfer};
    (void)opened->tree_insert(storage::kBlocksTree, storage::height_key(height), block.to_bytes());
  }
  (void)opened->tree_insert(storage::kBlocksTree, storage::height_key(2), core::Bytes{1, 2, 3});
  return std::move(*opened);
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
    // A passed treasury proposal paying 2 coins, open to withdrawal and to votes at height 30.
    const core::Bytes payout = governance::TreasuryExecutionData{account_text(2), 2}.to_bytes();
    s.set_proposals_json({nlohmann::json{{"proposalId", std::string(64, 'a')}}, nlohmann::json(5),
                          nlohmann::json{{"proposalId", std::string(64, 'd')},
                                         {"status", 1},
                                         {"kind", 0},
                                         {"createdHeight", 0},
                                         {"votingEndHeight", 40},
                                         {"executeAfterHeight", 10},
                                         {"executionData", core::to_hex(payout)}}});
    s.delegations->set({{account_text(2), account_text(1)}, {"junk", account_text(1)}});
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
    const std::string module =
        R"((module (import "env" "input_read" (func $in (param i32) (result i32)))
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
    s.spendable_utxos->write([](auto& view) {
      view[core::treasury_address().to_string()] = {
          rpc::RpcUtxo{std::string(64, 'e'), 0, "3000000000000000000"},
          rpc::RpcUtxo{std::string(64, 'f'), 2, "1"}, rpc::RpcUtxo{"zz", 1, "7"}};
      view[governance::burn_address().to_string()] = {
          rpc::RpcUtxo{std::string(64, 'b'), 0, "5"},
          rpc::RpcUtxo{std::string(64, 'c'), 1, "junk"}};
    });
    s.set_gas_burn_records({{core::Hash{}, core::Amount{7}, 29}});
    if (auto database = open_fixture_store()) s.set_database(std::move(*database));
    // Unsigned app-miner registrations pass, so arbitrary params reach the device bindings.
    s.unsigned_mining_calls = true;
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
      // The transport's own codes, or the methods' refusals in the range servers define.
      check(code == -32601 || code == -32602 || code == -32603 ||
            (code >= -32099 && code <= -32000));
    }
    // Invalid UTF-8 only ever comes back inside an echoed text, which empties the JSON text.
    const std::string text = response.to_json_text();
    if (!text.empty()) check(!nlohmann::json::parse(text, nullptr, false).is_discarded());
  } catch (...) {
    std::abort();
  }
  check(state.pending_transactions->size() <= rpc::kPendingTxMaxCount);
  check(state.pending_blocks->size() <= rpc::kPendingBlockSubmitLimit);
  state.take_pending_transactions();
  state.take_pending_blocks();

  const std::string answer = rpc::serve_snapshot_get("GET " + std::string(rest), state);
  check(answer.starts_with("HTTP/1.1 200 OK\r\n") || answer == rpc::kNotFound);
  return 0;
}
