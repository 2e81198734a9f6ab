#include "node/runtime/mempool.h"

#include <algorithm>
#include <optional>
#include <string>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>

#include "node/runtime/detail/log.h"
#include "core/codec/hex.h"
#include "node/runtime/node_runtime.h"
#include "rpc/rpc_state.h"
#include "storage/admission.h"
#include "vm/sandbox.h"

namespace orvane::node {

namespace {

using Kind = core::TransactionType;

// The code of a deployment or upgrade, none for the other kinds.
const core::Bytes* contract_code(const core::Transaction& tx) {
  if (const auto* deploy = tx.tx_type.get_if<Kind::ContractDeployment>()) {
    return &deploy->payload->code;
  }
  if (const auto* upgrade = tx.tx_type.get_if<Kind::ContractUpgrade>()) {
    return &upgrade->payload->code;
  }
  return nullptr;
}

// Transfers and the contract kinds spend outputs the chain state must vouch for.
bool needs_utxo_check(const core::Transaction& tx) {
  return tx.tx_type.is<Kind::Transfer>() || tx.tx_type.is<Kind::ContractDeployment>() ||
         tx.tx_type.is<Kind::ContractExecution>() || tx.tx_type.is<Kind::ContractUpgrade>();
}

}  // namespace

std::string_view verdict_name(MempoolVerdict verdict) {
  switch (verdict) {
    case MempoolVerdict::Admitted: return "admitted";
    case MempoolVerdict::Invalid: return "invalid";
    case MempoolVerdict::InvalidWasm: return "invalid wasm";
    case MempoolVerdict::Rejected: return "rejected";
    case MempoolVerdict::Duplicate: return "duplicate";
    case MempoolVerdict::Full: return "mempool full";
  }
  return "unknown";
}

MempoolVerdict add_to_mempool(NodeRuntime& runtime, core::Transaction tx) {
  if (!tx.validate()) return MempoolVerdict::Invalid;

  if (const core::Bytes* code = contract_code(tx)) {
    // A fresh VM per check, so code that strangers submit never fills a cache the node keeps.
    const vm::ContractVm vm = vm::new_vm();
    if (!vm::validate_module(vm, *code)) {
      runtime_log()->warn(tx.tx_type.is<Kind::ContractDeployment>()
                              ? "mempool rejected contract deploy: invalid wasm"
                              : "mempool rejected contract upgrade: invalid wasm");
      return MempoolVerdict::InvalidWasm;
    }
  }

  const core::Hash hash = tx.hash();
  if (needs_utxo_check(tx) && !tx.is_system_contract_call() && runtime.chain_state) {
    if (storage::is_tx_rejected(*runtime.chain_state, tx, hash,
                                storage::verify_sender_signature(tx))) {
      runtime_log()->warn("mempool rejected tx: failed UTXO/ownership/signature check");
      return MempoolVerdict::Rejected;
    }
  }

  auto& pool = runtime.mempool;
  const bool duplicate = std::any_of(pool.begin(), pool.end(), [&](const MempoolEntry& entry) {
    return entry.tx_hash == hash;
  });
  if (duplicate) return MempoolVerdict::Duplicate;

  const bool was_full = pool.size() >= kMempoolCapacity;
  pool.push_back(MempoolEntry{std::move(tx), runtime.height, hash});
  if (!was_full) return MempoolVerdict::Admitted;

  std::stable_sort(pool.begin(), pool.end(), [](const MempoolEntry& a, const MempoolEntry& b) {
    return a.received_height < b.received_height;
  });
  const bool newcomer_kept =
      std::any_of(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(kMempoolCapacity),
                  [&](const MempoolEntry& entry) { return entry.tx_hash == hash; });
  pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(kMempoolCapacity), pool.end());
  return newcomer_kept ? MempoolVerdict::Admitted : MempoolVerdict::Full;
}

void remove_included_transactions(NodeRuntime& runtime,
                                  std::span<const core::Transaction> transactions) {
  if (runtime.mempool.empty()) return;
  std::set<core::Hash> included;
  for (const core::Transaction& tx : transactions) included.insert(tx.hash());
  std::erase_if(runtime.mempool,
                [&](const MempoolEntry& entry) { return included.contains(entry.tx_hash); });
}

void drain_rpc_transactions(NodeRuntime& runtime) {
  if (!runtime.rpc) return;
  for (core::Transaction& tx : runtime.rpc->take_pending_transactions()) {
    const std::string id = core::to_hex(tx.hash().bytes);
    if (!tx.validate()) {
      runtime_log()->warn("RPC tx 0x{} failed validation, dropped", id);
      continue;
    }
    // Published only once admitted: peers should not relay what this node itself refused.
    std::optional<core::Transaction> copy;
    if (runtime.network) copy = tx;
    const MempoolVerdict verdict = add_to_mempool(runtime, std::move(tx));
    if (verdict != MempoolVerdict::Admitted) {
      runtime_log()->info("RPC tx 0x{} refused by the mempool ({}), not broadcast", id,
                          verdict_name(verdict));
      continue;
    }
    if (copy) runtime.network->publish_transaction(*copy);
    runtime_log()->info("RPC tx 0x{} added to mempool and broadcast to P2P", id);
  }
}

}  // namespace orvane::node
