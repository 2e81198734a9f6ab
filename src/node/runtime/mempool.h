// The mempool: pending transactions waiting for a block, at most 1000, oldest admission height
// first to survive. Transactions come from peers, from the node's own validator upkeep and from
// the RPC queue; each admission says what became of the transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/crypto/hash.h"
#include "core/records/transaction.h"

namespace orvane::node {

struct NodeRuntime;

inline constexpr std::size_t kMempoolCapacity = 1000;

struct MempoolEntry {
  core::Transaction tx;
  std::uint64_t received_height = 0;  // the runtime's height when it was admitted
  // The transaction's id, computed once at admission: the duplicate check and the pruning after
  // a block compare ids without hashing every entry again.
  core::Hash tx_hash;
};

// What add_to_mempool did with a transaction.
enum class MempoolVerdict : std::uint8_t {
  Admitted,
  Invalid,      // failed the transaction's own rules
  InvalidWasm,  // a deployment or upgrade whose code is not a valid module
  Rejected,     // failed the UTXO, ownership or signature check against the chain state
  Duplicate,    // already pending
  Full,         // the mempool was full and the newcomer was the one cut
};

// "admitted", "invalid", "invalid wasm", "rejected", "duplicate", "mempool full".
std::string_view verdict_name(MempoolVerdict verdict);

// Admits the transaction or drops it, and says which. At most kMempoolCapacity entries remain:
// when an admission overfills it, the entries with the greatest received height go (the latest
// admitted among equals), which while the height only grows is the newcomer itself.
MempoolVerdict add_to_mempool(NodeRuntime& runtime, core::Transaction tx);

// Removes the entries whose transaction the just-applied block carries, keeping the others' order.
void remove_included_transactions(NodeRuntime& runtime,
                                  std::span<const core::Transaction> transactions);

// Takes the RPC queue and, for each transaction that validates, hands it to the mempool; only
// an admitted transaction is published to peers and logged as added. Nothing without RPC state.
void drain_rpc_transactions(NodeRuntime& runtime);

}  // namespace orvane::node
